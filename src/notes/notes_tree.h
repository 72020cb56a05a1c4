// The notes tree: folders holding named folders and named text documents, and a location that
// says where a tree's "Events" folder is. Everything of the notes vault reads and writes notes
// through these interfaces, so the same logic runs on the notes folder on disk and on a tree
// held in memory. No operation reports failure by an error: a missing or unmakeable node is
// answered with null, and failed writes and deletes are silent; callers that must be sure read
// back. Handles are shared: one stays usable after its node was deleted.
//
// `MemoryNotesFolder` is the in-memory tree. It takes no lock: one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/native_writes.h"

namespace vostrelle::notes {

// The SHA-256 digest of a note's text, by which a pass knows a text again without keeping it.
std::array<std::uint8_t, 32> textDigest(std::string_view text);

class NotesDocument {
 public:
  virtual ~NotesDocument() = default;
  // Epoch milliseconds of the last write; 0 when the back end has none.
  virtual std::int64_t modifiedAtEpochMillis() const = 0;
  // The file name, extension included.
  virtual std::string name() const = 0;
  virtual void remove() = 0;
  // The whole contents; the empty text when they cannot be read.
  virtual std::string read() const = 0;
  virtual void write(const std::string& text) = 0;
  // Writes `text` over the document, which was just read as `current`; true when it was
  // written. Where the location's writes are staged (`NotesLocation::WriteSyncs::Staged`) a back
  // end may write the text whole beside the document and put it there at the location's next
  // sync, and only while the document still holds `current` then, so that a save made in
  // between is kept; such a write counts as made, and is read back once it is in place.
  virtual bool writeOver(const std::string& text, const std::string& current);
  // Removes the document, which was just read as `current`, only while it holds that text; true
  // when it is gone. A back end may look at it last, as it goes, so that a save made in between
  // is kept.
  virtual bool removeOver(const std::string& current);
  // The contents exactly as stored, or none when `read` would not give them faithfully (the
  // file is unreadable or not UTF-8). Copies that delete their source compare against this, so
  // that a document `read` shows as empty is never taken for copied.
  virtual std::optional<std::string> readExact() const { return read(); }
  // Whether the last `readExact` or `readSettled` answered none because the note is larger than
  // a note is read at (`NotesLayout::kMostNoteBytes`).
  virtual bool tooLargeToRead() const { return false; }
  // What the last `readExact` or `readSettled` that answered none found, where the document is
  // no note at all: not a plain file (a named pipe, a socket, a device), or a file whose bytes are
  // not UTF-8 text (such as the resource file a copy through another file system leaves beside a
  // note). `version` changes whenever the file does. None where the read failed otherwise.
  struct NotANote {
    std::string what;
    std::string version;
  };
  virtual std::optional<NotANote> notANote() const { return std::nullopt; }
  // `readExact` of the note as its user left it: where the back end can tell a save under way in
  // it, it waits a moment for the save, and answers none with `saving` set while the save still
  // goes on, so that the note is left for a later run (`files::NativeFiles::readSettled`).
  virtual std::optional<std::string> readSettled(bool& saving) const {
    saving = false;
    return readExact();
  }
  // `read` and `write` without copying the text where the back end holds it in memory: a write
  // replaces the text held rather than changing it, so while a caller keeps the pointer it
  // stays that text, and the same pointer read again means the same text.
  virtual std::shared_ptr<const std::string> readShared() const {
    return std::make_shared<const std::string>(read());
  }
  virtual void writeShared(std::shared_ptr<const std::string> text) { write(*text); }
  // What the writer of a text knows by construction that it kept of the text it replaces: the
  // first `head` and the last `tail` bytes of the new text are those of `of`, the very buffer
  // they were copied from (or compared with), with `head + tail` at most the size of either.
  struct Kept {
    std::shared_ptr<const std::string> of;
    std::size_t head = 0;
    std::size_t tail = 0;
  };
  // `writeShared`, telling what the text kept; a back end with no use for it writes the text.
  virtual void writeSharedKeeping(std::shared_ptr<const std::string> text, const Kept& kept) {
    (void)kept;
    writeShared(std::move(text));
  }
  // What the writer of the text held now told of it (`writeSharedKeeping`), while `of` is still
  // held elsewhere; `of` is null when nothing was told.
  virtual Kept kept() const { return {}; }
  // Whether this is no note but what a write of the back end left when it did not finish, and
  // old enough that no write still running can own it.
  virtual bool isWriteLeftover() const { return false; }
  // Whether this is a new document's text written whole beside its path, where it waits to be
  // put in place (`NotesLocation::WriteSyncs::Staged`).
  virtual bool isStaged() const { return false; }
};

// Which folder on disk a folder is, whatever path leads to it: its device and inode, and what
// tells it from a folder made later at the same place, to which the file system may hand the
// same inode (ext4 does, for a folder deleted and made again at once): its birth time and its
// file handle, which carries the inode's generation, each where the file system tells it.
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<std::int64_t> bornNanoseconds;
  std::string handle;  // "<type>:<bytes in hex>"; empty where not told
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;

  // Whether `other` is this very folder. Yes only where device and inode agree, and a mark
  // that both carry agrees while none that both carry differs; Unknown where device and inode
  // agree but no mark is carried by both (an identity kept by a version that kept none, a
  // file system that tells neither), which is never taken for the same folder where that
  // could let notes be withdrawn.
  enum class Same { Yes, No, Unknown };
  Same sameAs(const FolderIdentity& other) const {
    if (device != other.device || inode != other.inode) return Same::No;
    const bool born = bornNanoseconds && other.bornNanoseconds;
    const bool handled = !handle.empty() && !other.handle.empty();
    if ((born && bornNanoseconds != other.bornNanoseconds) || (handled && handle != other.handle))
      return Same::No;
    return born || handled ? Same::Yes : Same::Unknown;
  }
};

class NotesFolder;

// A folder kept open for reading: its reads go to the very folder it was taken from, even once
// that folder is renamed or another takes its name, so a caller may re-use a lookup without
// redoing it for every document, and asks `inPlace` before relying on it.
class HeldNotesFolder {
 public:
  virtual ~HeldNotesFolder() = default;
  // Whether the folder is still the entry under its name in its parent folder, neither of
  // them replaced, and its watched document the same file, unchanged, since the folder was
  // held.
  virtual bool inPlace() const = 0;
  enum class Read {
    Text,     // a plain file, read whole and well-formed UTF-8
    Missing,  // nothing of that name (or a folder on the way is missing)
    Other,    // anything else (a link, not a plain file, unreadable, not UTF-8): go by path
    Saving,   // a save still goes on in it (`readSettled` only)
  };
  // Reads the document at a safe relative path, folders on the way taken as they are on disk,
  // never through a link. `text` is set only for `Text`.
  virtual Read read(const std::string& path, std::string& text) const = 0;
  // `read` of a note as its user left it, as `NotesDocument::readSettled` reads it.
  virtual Read readSettled(const std::string& path, std::string& text) const { return read(path, text); }
  // The folder `name` of this one held in turn, watching its document `watched`: looked up by
  // that one name, never through a link, so that looking up many folders in this one does not
  // resolve whole paths. `Missing`: nothing of that name; `Other`: anything else that is not
  // a folder held here (go by path). `held` is set only for `Held`.
  enum class Hold { Held, Missing, Other };
  virtual Hold holdFolder(const std::string& /*name*/, const std::string& /*watched*/,
                          std::shared_ptr<HeldNotesFolder>& /*held*/) const {
    return Hold::Other;
  }
  // The handle of the folder by its path, as `NotesFolder::folder` would give it.
  virtual std::shared_ptr<NotesFolder> handle() const = 0;
  // `NotesFolder::list` of this very folder.
  virtual void list(std::vector<std::shared_ptr<NotesDocument>>& documents,
                    std::vector<std::shared_ptr<NotesFolder>>& folders) const = 0;
  // `NotesFolder::stamp` of the watched document as it was when the folder was held.
  virtual std::optional<std::string> stamp() const { return std::nullopt; }
  // Whether anything at all is at the single name `name` in this very folder now, a link not
  // followed; none when that cannot be told.
  virtual std::optional<bool> holds(const std::string& /*name*/) const { return std::nullopt; }
  // One folder of this one as `scanFolders` visits it. `stamp`: `NotesFolder::stamp` of the
  // document asked for in it, as it is now (viewed during the visit only). `byPath`: the entry
  // is a link, which only its path tells about: look it up by name in the folder's handle, as
  // `NotesFolder::folders` would (no stamp is given then).
  struct ScannedFolder {
    std::string_view name;
    bool byPath = false;
    std::optional<std::string_view> stamp;
  };
  // Visits the folders `NotesFolder::folders` of this one's handle lists, in its order, read
  // through this very folder by single names, with each one's document `watched` stamped
  // relative to it; stops when `visit` answers false. False when the back end cannot, or the
  // folder could not be listed (nothing was visited: go by path).
  virtual bool scanFolders(const std::string& /*watched*/,
                           const std::function<bool(const ScannedFolder&)>& /*visit*/) const {
    return false;
  }
  // `scanFolders` of the one entry `name`: visits it when it is a folder or a link, and answers
  // whether it did (false also when the back end cannot).
  virtual bool scanFolder(const std::string& /*name*/, const std::string& /*watched*/,
                          const std::function<void(const ScannedFolder&)>& /*visit*/) const {
    return false;
  }
  // Starts telling what `scanFolders` would see change in this folder: an entry added to,
  // removed from or renamed in it, or the document `watched` of one of its folders made,
  // removed, replaced or written (see `changedFolders`). Asked before the folders are scanned,
  // so that a change during the scan is told too. False when the back end cannot.
  virtual bool watchFolders(const std::string& /*watched*/) { return false; }
  // The names in this folder of the entries changed so since `watchFolders` or the last call,
  // each once, among perhaps others changed otherwise (look at them again); the watch goes on.
  // None when it lost track: watch afresh.
  virtual std::optional<std::vector<std::string>> changedFolders() { return std::nullopt; }
};

class NotesFolder {
 public:
  virtual ~NotesFolder() = default;
  virtual std::string name() const = 0;
  // Removes the folder with everything below it.
  virtual void remove() = 0;
  virtual std::shared_ptr<NotesDocument> document(const std::string& name) const = 0;
  // Sorted by name as UTF-16 code units, hidden names included.
  virtual std::vector<std::shared_ptr<NotesDocument>> documents() const = 0;
  virtual std::shared_ptr<NotesFolder> folder(const std::string& name) const = 0;
  virtual std::vector<std::shared_ptr<NotesFolder>> folders() const = 0;
  // Whether anything at all is at the single name `name` in this folder, a link not followed
  // (one to nothing included), so that a new document cannot be put there.
  virtual bool occupied(const std::string& name) const { return document(name) || folder(name); }
  // Whether the folder's entries can be listed and looked up now. One that cannot may hold
  // notes that a lookup in it, or of the event it belongs to, does not find.
  virtual bool readable() const { return true; }
  // Whether the entry `name` of this folder, or with none any of its entries, is a link that
  // leads out of the notes folder: the tree does not follow it, so what it leads to can be
  // neither read nor told missing.
  virtual bool linksOut(const std::optional<std::string>& /*name*/ = std::nullopt) const { return false; }
  // `documents` and `folders` at once, from one listing where the back end lists.
  virtual void list(std::vector<std::shared_ptr<NotesDocument>>& documents,
                    std::vector<std::shared_ptr<NotesFolder>>& folders) const {
    documents = this->documents();
    folders = this->folders();
  }
  // The existing child of that name or a new empty one; null only when it cannot be made.
  virtual std::shared_ptr<NotesDocument> makeDocument(const std::string& name) = 0;
  // The child of that name with `text` written to it, made when missing; null only when it
  // cannot be made. A new document is written once, with its text: no empty file goes first.
  virtual std::shared_ptr<NotesDocument> writeDocument(const std::string& name, const std::string& text) {
    auto document = makeDocument(name);
    if (document) document->write(text);
    return document;
  }
  // `writeDocument` of a name at which the caller has just found no document (`document` gave
  // none) in this folder, which it has just found in place: where the back end stages a new
  // document, to be put at its name only where nothing has come meanwhile, it is staged without
  // looking at the name again.
  virtual std::shared_ptr<NotesDocument> writeNewDocument(const std::string& name, const std::string& text) {
    return writeDocument(name, text);
  }
  virtual std::shared_ptr<NotesFolder> makeFolder(const std::string& name) = 0;
  // This folder moved in one step, with everything in it, to the name `name` beside it, where
  // nothing is; null when the back end cannot (nothing moved: callers copy instead).
  virtual std::shared_ptr<NotesFolder> renameTo(const std::string& /*name*/) { return nullptr; }
  // Removes the folder when nothing at all is in it, entries no listing shows included. True
  // when it is gone.
  virtual bool removeIfEmpty() {
    if (!documents().empty() || !folders().empty()) return false;
    remove();
    return true;
  }
  // This folder held open, watching its document `watched`; null when the back end cannot
  // hold a folder or this one is not a folder it can hold (callers then go by path).
  virtual std::shared_ptr<HeldNotesFolder> hold(const std::string& /*watched*/) const { return nullptr; }
  // This folder held open for looking up the folders in it (`HeldNotesFolder::holdFolder`),
  // watching no document; `inPlace` then resolves its whole path, so that a move or
  // replacement of this folder or of any folder above it counts. Null as for `hold`.
  virtual std::shared_ptr<HeldNotesFolder> holdAtPath() const { return nullptr; }
  // Which folder this is (links followed), what a copy of it never is; none where the back end
  // cannot tell, or nothing is there.
  virtual std::optional<FolderIdentity> identity() const { return std::nullopt; }
  // What tells the document `name` of this folder, and its contents, from any other, as it is
  // now, without opening it: two equal stamps mean the very same document, unchanged. The empty
  // text when nothing is there; none when the back end cannot tell.
  virtual std::optional<std::string> stamp(const std::string& /*name*/) const { return std::nullopt; }
  // Whether the document `name` here is one a `Staged` write put in place since the pass began,
  // still the very file written and unchanged since, so that it holds the text written; false
  // also when the back end cannot tell. Asked once for each: the answer is not kept.
  virtual bool placedAsWritten(const std::string& /*name*/) const { return false; }
};

class NotesLocation {
 public:
  virtual ~NotesLocation() = default;
  // The tree's "Events" folder; with `create` it is made when missing, on disk only inside a
  // notes folder that is there: no folder above "Events" is ever made.
  virtual std::shared_ptr<NotesFolder> events(bool create) = 0;
  // The same made, when missing, with the notes folder and every folder above it: only for a
  // tree that holds no note in step, where a folder made in the place of one gone away (a drive
  // not mounted) cannot make a note read as deleted.
  virtual std::shared_ptr<NotesFolder> makeEvents() { return events(true); }

  using FolderIdentity = notes::FolderIdentity;
  // Whether the "Events" folder, and on disk the notes folder holding it, are there as folders
  // that can be listed; else which one is not (`folder`, its path on disk) and why (`problem`).
  // On disk, a present "Events" comes with its path (`folder`) and identity (links followed).
  struct Presence {
    enum class State { Present, Missing, Unusable };
    State state = State::Present;
    std::string folder;
    std::string problem;
    bool notesFolder = false;  // the notes folder itself is at fault, not its "Events"
    std::optional<FolderIdentity> identity;
    static Presence fault(State state, std::string folder, std::string problem) {
      return {state, std::move(folder), std::move(problem), false, std::nullopt};
    }
  };
  virtual Presence presence() {
    if (events(false)) return {};
    return Presence::fault(Presence::State::Missing, "Events", "is missing");
  }

  // Whether a watch of "Events" is told of every change below it, where it follows no link
  // below "Events" and hears of a file through its folder and, for a write through a name
  // elsewhere, through the file itself: not when anything below "Events" is a link, lies on a
  // file system that does not tell every change, or cannot be walked. A tree not on disk is.
  virtual bool watchable() { return true; }
  // The same, where it held at the last look and every change below "Events" since is among
  // `changed` (paths relative to "Events"): only those paths are looked at, so that a check of
  // a few changes costs a few looks rather than one of every folder.
  virtual bool watchableSince(const std::vector<std::string>& changed) {
    (void)changed;
    return true;
  }

  // How documents written below the location become durable (`files::WriteSyncs`, in the order
  // `files::NativeWrites` keeps): `syncWrites` makes them durable, and is false when it could not
  // make everything durable. A tree without such writes keeps the defaults.
  using WriteSyncs = files::WriteSyncs;
  virtual void setWriteSyncs(WriteSyncs /*syncs*/) {}
  virtual bool syncWrites() { return true; }
  // Runs `hook` before each document written below the location takes its name, once its new
  // text is there whole beside it (`files::NativeWrites::setBeforeNaming`); empty: nothing
  // runs. False for a tree whose writes cannot run it so: the caller must do first what it does.
  virtual bool setBeforeNaming(std::function<void()> /*hook*/) { return false; }
  // Forgets the staged documents not put in place yet, for a pass an error cut short (each
  // stays beside its path as what an unfinished write leaves), and what it knew of those put
  // in place, for a pass that ended.
  virtual void dropStaged() {}
};

class MemoryNotesDocument;

class MemoryNotesFolder final : public NotesFolder, public std::enable_shared_from_this<MemoryNotesFolder> {
 public:
  using Clock = std::function<std::int64_t()>;
  using OnChange = std::function<void()>;

  static std::shared_ptr<MemoryNotesFolder> make(
      std::string name, Clock clock = [] { return std::int64_t{0}; },
      std::shared_ptr<MemoryNotesFolder> parent = nullptr, OnChange onChange = [] {});

  std::string name() const override { return name_; }
  void remove() override;
  std::shared_ptr<NotesDocument> document(const std::string& name) const override;
  std::vector<std::shared_ptr<NotesDocument>> documents() const override;
  std::shared_ptr<NotesFolder> folder(const std::string& name) const override;
  std::vector<std::shared_ptr<NotesFolder>> folders() const override;
  std::shared_ptr<NotesDocument> makeDocument(const std::string& name) override;
  std::shared_ptr<NotesDocument> writeDocument(const std::string& name, const std::string& text) override;
  std::shared_ptr<NotesFolder> makeFolder(const std::string& name) override;

  // The in-memory kinds, for callers that fill a tree directly (restoring a saved tree).
  std::shared_ptr<MemoryNotesFolder> makeMemoryFolder(const std::string& name);
  std::shared_ptr<MemoryNotesDocument> makeMemoryDocument(const std::string& name);

  MemoryNotesFolder(std::string name, Clock clock, std::weak_ptr<MemoryNotesFolder> parent,
                    OnChange onChange);

 private:
  friend class MemoryNotesDocument;
  const std::string name_;
  const Clock clock_;
  // Weak: a parent owns its children, and a detached child must not keep its old parent alive.
  const std::weak_ptr<MemoryNotesFolder> parent_;
  const OnChange onChange_;
  std::map<std::string, std::shared_ptr<MemoryNotesFolder>, files::NameLess> folders_;
  std::map<std::string, std::shared_ptr<MemoryNotesDocument>, files::NameLess> documents_;
};

class MemoryNotesDocument final : public NotesDocument {
 public:
  MemoryNotesDocument(std::string name, MemoryNotesFolder::Clock clock,
                      std::weak_ptr<MemoryNotesFolder> folder, MemoryNotesFolder::OnChange onChange);

  std::int64_t modifiedAtEpochMillis() const override { return modified_; }
  std::string name() const override { return name_; }
  void remove() override;
  std::string read() const override { return *text_; }
  void write(const std::string& text) override;
  std::shared_ptr<const std::string> readShared() const override { return text_; }
  void writeShared(std::shared_ptr<const std::string> text) override;
  void writeSharedKeeping(std::shared_ptr<const std::string> text, const Kept& kept) override;
  Kept kept() const override { return {keptOf_.lock(), keptHead_, keptTail_}; }

  // Sets text and stamp without a change call (restoring a saved tree).
  void restore(std::string text, std::int64_t modified) {
    text_ = std::make_shared<const std::string>(std::move(text));
    keptOf_.reset();
    modified_ = modified;
  }

 private:
  const std::string name_;
  const MemoryNotesFolder::Clock clock_;
  const std::weak_ptr<MemoryNotesFolder> folder_;
  const MemoryNotesFolder::OnChange onChange_;
  std::shared_ptr<const std::string> text_ = std::make_shared<const std::string>();  // never null
  // What the writer of `text_` told it kept (see `Kept`); weak, so that the text replaced is let
  // go as ever.
  std::weak_ptr<const std::string> keptOf_;
  std::size_t keptHead_ = 0;
  std::size_t keptTail_ = 0;
  std::int64_t modified_ = 0;
};

}  // namespace vostrelle::notes
