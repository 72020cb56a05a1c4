// Hostile saved notes trees: whatever the record holds, restoring never fails and never loses
// the text (an unreadable record is kept aside whole), and a readable one saves back to itself.
#include <cstdlib>

#include "base/white_space.h"
#include "notes/notes_layout.h"
#include "notes/persisted_notes_tree.h"

namespace {

using vostrelle::notes::NotesBlob;
using vostrelle::notes::PersistedNotesTree;

class Blob final : public NotesBlob {
 public:
  std::optional<std::string> text;
  std::optional<std::string> read() override { return text; }
  void write(const std::string& t) override { text = t; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  auto blob = std::make_shared<Blob>();
  blob->text = input;
  PersistedNotesTree tree(
      blob, [] { return std::int64_t{7}; }, [](const std::string&) {});
  tree.restore();
  if (blob->text != input) std::abort();  // restoring never writes
  tree.save();
  auto saved = PersistedNotesTree::decode(*blob->text);
  bool readable = true;
  try {
    PersistedNotesTree::decode(input);
  } catch (const std::exception&) {
    readable = false;
  }
  if (!readable && !vostrelle::isBlank(input)) {
    // The unreadable text is inside the saved tree.
    bool kept = false;
    for (const auto& entry : saved) kept = kept || entry.path.rfind("Recovered/", 0) == 0;
    if (!kept) std::abort();
  }
  // Saving again gives the same text.
  std::string first = *blob->text;
  tree.save();
  if (*blob->text != first) std::abort();
  // Each of the first documents in turn takes the input into the middle of its text: a save, which escapes
  // only what changed, writes what encoding the whole tree afresh writes, or, for text that has
  // no saved form, leaves the last saved text (and the document gets its text back).
  auto whole = [&tree]() -> std::optional<std::string> {
    std::vector<PersistedNotesTree::Entry> entries;
    for (const auto& [path, document] : vostrelle::notes::documentsBelow(*tree.root(), "")) {
      entries.push_back({path, document->read(), document->modifiedAtEpochMillis()});
    }
    try {
      return PersistedNotesTree::encode(entries);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  auto documents = vostrelle::notes::documentsBelow(*tree.root(), "");
  // A few are enough to meet every kind of text; each step encodes the whole tree.
  if (documents.size() > 4) documents.resize(4);
  for (const auto& [path, document] : documents) {
    const std::string old = document->read();
    std::string text = old;
    text.insert(text.size() / 2, input.substr(0, 64));
    const std::string before = *blob->text;
    document->write(text);
    auto expected = whole();
    if (*blob->text != expected.value_or(before)) std::abort();
    if (!expected) {
      document->write(old);
      if (*blob->text != whole()) std::abort();
    }
  }
  return 0;
}
