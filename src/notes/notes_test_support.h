// Test fixtures of the notes vault: a blob in memory, and notes trees of both kinds (held in
// memory, or a scratch folder on disk) behind one face, so that the same cases run on each.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/test_support.h"
#include "notes/native_notes_tree.h"
#include "notes/persisted_notes_tree.h"

namespace vostrelle::notes::testing {

class InMemoryBlob final : public NotesBlob {
 public:
  std::optional<std::string> text;
  int writes = 0;
  std::optional<std::string> read() override { return text; }
  void write(const std::string& t) override {
    text = t;
    ++writes;
  }
};

enum class TreeKind { Memory, Disk };
std::string kindName(TreeKind kind);

// A notes root of either kind. Paths are relative to the root ("Events/Lunch/Description.md").
class TestTree {
 public:
  explicit TestTree(TreeKind kind, std::shared_ptr<NativeFiles> files = NativeFiles::system());

  TreeKind kind() const { return kind_; }
  std::shared_ptr<NotesLocation> location() const { return location_; }
  std::shared_ptr<NotesFolder> events() const { return location_->events(true); }
  // Writes a document, making its folders.
  void put(const std::string& path, const std::string& text);
  void makeFolder(const std::string& path);
  // The text at a path, or none.
  std::optional<std::string> get(const std::string& path) const;
  // Every document below the root: path to text.
  std::map<std::string, std::string> files() const;
  // The disk tree's notes folder and a sibling folder outside it ("" for the memory tree).
  std::string rootPath() const;
  std::string outsidePath() const;
  // On disk: every entry below the scratch folder (inside and outside the notes folder), with
  // the contents of files and the targets of links; in memory: `files`.
  std::map<std::string, std::string> everything() const;

 private:
  TreeKind kind_;
  std::unique_ptr<test::ScratchDirectory> scratch_;
  std::shared_ptr<InMemoryBlob> blob_;
  std::unique_ptr<PersistedNotesTree> tree_;
  std::shared_ptr<NotesLocation> location_;
};

}  // namespace vostrelle::notes::testing
