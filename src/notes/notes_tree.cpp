/*
 * An in-memory notes tree in which each folder keeps its child folders and documents in maps keyed
 * by name, ordered by `files::NameLess`. Each child gets the clock and change callback of the
 * folder that made it, plus a weak pointer back to that folder. Removing a node unlinks it from
 * its folder, if the entry there is still this very object, and then calls the callback. A
 * document write swaps in a new shared text buffer, records what it kept, takes the time from the
 * clock and calls the callback.
 */
#include "notes/notes_tree.h"

#include "kiv/crypto/crypto_provider.h"

namespace vostrelle::notes {

std::shared_ptr<MemoryNotesFolder> MemoryNotesFolder::make(std::string name, Clock clock,
                                                           std::shared_ptr<MemoryNotesFolder> parent,
                                                           OnChange onChange) {
  // A null `parent` becomes an expired weak pointer, so `remove` on a root only calls `onChange`.
  return std::make_shared<MemoryNotesFolder>(std::move(name), std::move(clock), parent, std::move(onChange));
}

MemoryNotesFolder::MemoryNotesFolder(std::string name, Clock clock, std::weak_ptr<MemoryNotesFolder> parent,
                                     OnChange onChange)
    : name_(std::move(name)),
      clock_(std::move(clock)),
      parent_(std::move(parent)),
      onChange_(std::move(onChange)) {}

void MemoryNotesFolder::remove() {
  // With the parent gone, nothing is unlinked, but the change is still reported.
  if (auto parent = parent_.lock()) {
    auto it = parent->folders_.find(name_);
    // The identity check leaves alone a same-named folder that has since taken this one's place.
    if (it != parent->folders_.end() && it->second.get() == this) parent->folders_.erase(it);
  }
  onChange_();
}

std::shared_ptr<NotesDocument> MemoryNotesFolder::document(const std::string& name) const {
  auto it = documents_.find(name);
  // Null for a missing name, as for `folder`.
  return it == documents_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<NotesDocument>> MemoryNotesFolder::documents() const {
  std::vector<std::shared_ptr<NotesDocument>> out;
  out.reserve(documents_.size());
  for (const auto& [name, document] : documents_) out.push_back(document);
  return out;
}

std::shared_ptr<NotesFolder> MemoryNotesFolder::folder(const std::string& name) const {
  auto it = folders_.find(name);
  return it == folders_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<NotesFolder>> MemoryNotesFolder::folders() const {
  std::vector<std::shared_ptr<NotesFolder>> out;
  out.reserve(folders_.size());
  for (const auto& [name, folder] : folders_) out.push_back(folder);
  return out;
}

std::shared_ptr<MemoryNotesFolder> MemoryNotesFolder::makeMemoryFolder(const std::string& name) {
  auto it = folders_.find(name);
  // An existing child is returned as it is.
  if (it != folders_.end()) return it->second;
  // An empty folder is no change: no call of onChange.
  auto child = std::make_shared<MemoryNotesFolder>(name, clock_, weak_from_this(), onChange_);
  folders_.emplace(name, child);
  return child;
}

std::shared_ptr<MemoryNotesDocument> MemoryNotesFolder::makeMemoryDocument(const std::string& name) {
  auto it = documents_.find(name);
  // An existing document is returned unchanged, with no change call.
  if (it != documents_.end()) return it->second;
  auto document = std::make_shared<MemoryNotesDocument>(name, clock_, weak_from_this(), onChange_);
  documents_.emplace(name, document);
  // Unlike a new folder, a new empty document counts as a change.
  onChange_();
  return document;
}

std::shared_ptr<NotesDocument> MemoryNotesFolder::makeDocument(const std::string& name) {
  return makeMemoryDocument(name);
}

std::shared_ptr<NotesDocument> MemoryNotesFolder::writeDocument(const std::string& name,
                                                                const std::string& text) {
  auto it = documents_.find(name);
  if (it != documents_.end()) {
    // `write` reaches `onChange` through `writeSharedKeeping`, so this branch makes no second
    // call.
    it->second->write(text);
    return it->second;
  }
  // One change for the new document with its text, so that a persisted tree saves once.
  auto document = std::make_shared<MemoryNotesDocument>(name, clock_, weak_from_this(), onChange_);
  // `restore` makes no change call, so the call below is the only one.
  document->restore(text, clock_());
  documents_.emplace(name, document);
  onChange_();
  return document;
}

std::shared_ptr<NotesFolder> MemoryNotesFolder::makeFolder(const std::string& name) {
  return makeMemoryFolder(name);
}

MemoryNotesDocument::MemoryNotesDocument(std::string name, MemoryNotesFolder::Clock clock,
                                         std::weak_ptr<MemoryNotesFolder> folder,
                                         MemoryNotesFolder::OnChange onChange)
    : name_(std::move(name)),
      clock_(std::move(clock)),
      folder_(std::move(folder)),
      onChange_(std::move(onChange)) {
  // A new document is stamped with the clock's time at creation.
  modified_ = clock_();
}

std::array<std::uint8_t, 32> textDigest(std::string_view text) {
  const Bytes digest =
      kiv::provider().sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  std::array<std::uint8_t, 32> out{};
  // SHA-256 gives 32 bytes, which fill the fixed array.
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

bool NotesDocument::writeOver(const std::string& text, const std::string& /*current*/) {
  // This default ignores `current`: it writes unconditionally and counts the write as made only if
  // an exact read gives back `text`, so an unreadable result gives false.
  write(text);
  return readExact() == text;
}

bool NotesDocument::removeOver(const std::string& current) {
  // A `readExact` of none never equals `current`, so such a document is kept.
  if (readExact() != current) return false;
  remove();
  return true;
}

void MemoryNotesDocument::remove() {
  if (auto folder = folder_.lock()) {
    auto it = folder->documents_.find(name_);
    if (it != folder->documents_.end() && it->second.get() == this) folder->documents_.erase(it);
  }
  onChange_();
}

void MemoryNotesDocument::write(const std::string& text) {
  // A fresh buffer is made, so pointers from earlier `readShared` calls keep the old text.
  writeShared(std::make_shared<const std::string>(text));
}

void MemoryNotesDocument::writeShared(std::shared_ptr<const std::string> text) {
  // An empty `Kept` clears whatever an earlier write reported keeping.
  writeSharedKeeping(std::move(text), {});
}

void MemoryNotesDocument::writeSharedKeeping(std::shared_ptr<const std::string> text, const Kept& kept) {
  // A null pointer is replaced by an empty text, keeping `text_` non-null.
  text_ = text ? std::move(text) : std::make_shared<const std::string>();
  // Held weakly, so `kept` answers a null `of` once the replaced buffer is released elsewhere.
  keptOf_ = kept.of;
  keptHead_ = kept.head;
  keptTail_ = kept.tail;
  modified_ = clock_();
  onChange_();
}

}  // namespace vostrelle::notes
