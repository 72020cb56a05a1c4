// The file-system calls a tree of files on disk is made of, each by path or through an open
// directory.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/file_version.h"

namespace vostrelle::files {

// Orders names as UTF-16 code units; byte order breaks ties between texts that are not UTF-8,
// so that distinct names never compare equal.
struct NameLess {
  bool operator()(const std::string& a, const std::string& b) const noexcept;
};

// The longest single name a file system here takes, in bytes (NAME_MAX).
inline constexpr std::size_t kMaxNameBytes = 255;

// `name` without a final ".md", plus " (conflict).md", or " (conflict n).md" for the first n
// from 2 that `taken` does not refuse. `name` may be a path: only its last part is named anew,
// and where that would be longer than kMaxNameBytes, its part before the suffix is cut short
// (`cutUtf8`) so that the copy's name fits.
std::string conflictName(const std::string& name, const std::function<bool(const std::string&)>& taken);

// What a read saw of the file it read, besides its bytes.
struct ReadSeen {
  FileVersion version;
  bool openForWriting = false;    // a descriptor somewhere has it open for writing
  bool changedWhileRead = false;  // its version moved while it was read
  // Something was opened to be read, but it is not a plain file or could not be looked at.
  bool notPlain = false;
  // Asked of the read: whether to look for writers and changes, or take the version alone.
  bool lookForSaves = true;
  // Asked of the read: the most bytes it takes. A larger file is not read (nor one larger than
  // this process can hold), and is told so.
  std::size_t mostBytes = std::numeric_limits<std::size_t>::max();
  bool tooLarge = false;
};

// The few file-system operations the tree needs; only `rename` and `removeDirectory` report a
// failure. Virtual so that tests can make any write, rename or delete fail.
class NativeFiles {
 public:
  virtual ~NativeFiles() = default;
  static std::shared_ptr<NativeFiles> system();

  virtual bool exists(const std::string& path) const;
  virtual bool isDirectory(const std::string& path) const;
  virtual bool isFile(const std::string& path) const;
  // An entry of a directory: its path and, when the listing tells, what it is (links and the
  // rest are `Unknown` and must be looked at).
  struct Child {
    enum class Kind { File, Directory, Unknown };
    std::string path;
    Kind kind = Kind::Unknown;
  };
  // The directory's entries, sorted by name as UTF-16 code units; empty when it cannot be
  // listed.
  virtual std::vector<Child> children(const std::string& path) const;
  // The same for the directory open as `directory`, found at `path`.
  virtual std::vector<Child> childrenAt(int directory, const std::string& path) const;
  // The same, none when the directory could not be listed (an empty one lists as empty).
  virtual std::optional<std::vector<Child>> listAt(int directory, const std::string& path) const;
  virtual void makeDirectories(const std::string& path);
  // The same with each directory it makes 0700 (before the umask), so that only this user
  // reaches what goes into them; existing ones are left as they are, and a failure is left for
  // what is written there next to report.
  virtual void makePrivateDirectories(const std::string& path);
  // Makes the one directory at `path`, in a directory that must be there already.
  virtual void makeDirectory(const std::string& path);
  // Atomic replacement; a failure is ignored. Each write of text below keeps the access of the
  // file it replaces (`Access::Kept`: its mode, and its owner where this process may give it),
  // so that a file stays as private, or as shared, as its user made it; a new file gets 0644
  // before the umask.
  virtual void writeText(const std::string& path, const std::string& text);
  // The same with the file's contents synced before it replaces anything, its name only by the
  // next `syncFileSystem`.
  virtual void writeTextEntryUnsynced(const std::string& path, const std::string& text);
  // The same with nothing synced: contents and name by the next `syncFileSystem`.
  virtual void writeTextUnsynced(const std::string& path, const std::string& text);
  // Writes the text, unsynced, to a new temporary file beside `path`, named as an atomic
  // write's, and answers its path; none when it could not. `written`, when given, gets the
  // file's version as written, taken through the descriptor it was written by, where its size
  // is the text's.
  virtual std::optional<std::string> stageText(const std::string& path, const std::string& text,
                                               std::optional<FileVersion>* written = nullptr);
  // Moves the staged file `temp` to `path` where nothing is; false when it did not move.
  virtual bool placeStaged(const std::string& temp, const std::string& path);
  // Moves the staged file `temp`, its contents durable, over the plain file at `path` while that
  // is still the file version `read` a read saw; false when it did not move, and `temp` is then
  // gone. The old file is unlinked only once it was seen still of that version with no descriptor
  // open for writing (as far as `openForWriting` can tell). Where the kernel swaps two entries
  // in one step, or the old file can be moved aside, it is looked at out of its place, where a save
  // that opens it by its name no longer reaches it; an old file that fails the look goes back in
  // place, or, where a later save took the place meanwhile, beside it as a conflict copy, and so
  // does the new file when a save went into it before it could go. Where the old file can be neither
  // swapped nor moved aside, it is looked at in its place just before `temp` is renamed over
  // it: a save that opens it between that look and the rename is lost.
  virtual bool placeStagedOver(const std::string& temp, const std::string& path, const FileVersion& read);
  // Removes the plain file at `path` while it is still the file version `read` a read saw;
  // false when it is still there, or something else is. It is moved aside first and looked at
  // there, as by `placeStagedOver`; where it cannot be moved, it is looked at in its place just
  // before it is unlinked, with the same window for a save that opens it in between.
  virtual bool removeHolding(const std::string& path, const FileVersion& read);
  // Swaps the entries at `a` and `b` in one step; 0, or the error (EINVAL or ENOSYS where the
  // file system or the kernel cannot).
  virtual int exchange(const std::string& a, const std::string& b);
  // Makes the contents of the file, or the entries of the folder, at `path` durable; false when
  // it could not.
  virtual bool syncFile(const std::string& path);
  // The same where a rename cannot be told not to replace: by a hard link, else by a rename
  // made only after the path was found free.
  static bool placeWithoutReplacing(const std::string& temp, const std::string& path);
  // Makes everything written on the file system holding `path` durable; false when it could not.
  // `since`, where given, is a descriptor on that file system opened before the writes, so that
  // an error writing them back is reported even where another program was told of it first.
  virtual bool syncFileSystem(const std::string& path, int since = -1);
  // The file system an entry lies on: its device, its kind (`statfs`'s magic number) and, for a
  // file system in user space, its type as mounted ("fuse.sshfs", "virtiofs", "fuseblk").
  struct FileSystem {
    std::uint64_t device = 0;
    std::int64_t kind = 0;
    std::string type;
  };
  // That of the entry at `path` itself, a link not followed; none when it cannot be told.
  virtual std::optional<FileSystem> fileSystemOf(const std::string& path) const;
  // Whether a sync of a whole file system of this kind (`syncFileSystem`) reaches its disk: not
  // on a network file system, nor on one in user space other than virtiofs and fuseblk, where it
  // does not reach the server.
  static bool syncReachesDisk(const FileSystem& fileSystem);
  // The file system holding `path` where a sync of it as a whole (`syncFileSystem`) makes what
  // was written there durable; none where that does not reach the disk or the file system cannot
  // be told. Where none, each file written there, and each directory that names one, is synced
  // on its own before that sync, so that a write is durable when its sync returns on every file
  // system.
  std::optional<FileSystem> syncedWhole(const std::string& path) const;
  // The bytes of the file, or none. `seen`, when given, gets what the read saw of it.
  virtual std::optional<std::string> readBytes(const std::string& path, ReadSeen* seen = nullptr) const;
  // Reads the plain file `name` of the directory open as `directory`, never through a link,
  // into `bytes`; `path` is where it was found. Missing: nothing of that name; Other: anything
  // else that is not a plain file read whole; Saving: see `readSettled`.
  enum class ReadAt { Read, Missing, Other, Saving };
  virtual ReadAt readBytesAt(int directory, const std::string& name, const std::string& path,
                             std::string& bytes, ReadSeen* seen = nullptr) const;
  // A file is its user's text only once no save is under way in it: a save that truncates first
  // leaves it empty for a moment, one in place shows part of its bytes, and either may be held
  // open for a while between its writes. So a file open for writing, changed while it was read,
  // or changed less than `settle` ago (unless it is a file version `ours` knows as written by
  // this system) is Saving: left for a run once it has settled, never waited for here, so that
  // a run over many files being written does not wait for each in turn. `read` is one read of
  // the file (one of the above, `seen` given); `version` gets what the read saw.
  static ReadAt readSettled(const std::function<ReadAt(std::string& bytes, ReadSeen& seen)>& read,
                            std::string& bytes, std::chrono::nanoseconds settle,
                            const std::function<bool(const FileVersion&)>& ours, FileVersion* version);
  // Whether a descriptor anywhere may have the file open as `fd` (for reading) open for
  // writing. A read lease tells at once where one can be had: refused as a writer has it open,
  // or had. Where a lease is refused for any other reason (a file of another owner, as in a
  // folder shared with a group; a file system without leases), the descriptors of every process
  // are looked over instead: one open for writing on the file says yes, and so does a process
  // that cannot be looked into (another user's) whose credentials let it write the file by its
  // permission bits. Only what a process could write by privilege alone (root's) is not
  // counted. So a file that cannot be told idle counts as written to, never as idle. Without
  // `lookAgain`, a look a moment old may serve for a file unchanged since it began (a writer
  // that opened the file since has written nothing yet); a write over the file asks for one
  // taken now.
  static bool openForWriting(int fd, bool lookAgain = false);
  // The same for the file found as `name` in the folder open as `directory`, where a watch on
  // the folder tells what neither a lease nor the look can. Where a writer may be one of the
  // processes that cannot be looked into, the file counts as written to only while that watch
  // has seen it written to and not closed since, or while it changed lately (less than half a
  // minute ago) before the watch could see it. A file the watch saw written to and not closed
  // counts as written to whoever may have it open. So a note of another member of a group syncs
  // while that member's programs run, and a save of theirs under way is left whole.
  static bool openForWriting(int fd, int directory, const std::string& name, bool lookAgain = false);
  // The version of the plain file at `path` itself, a link not followed; none for anything else.
  static std::optional<FileVersion> versionAt(const std::string& path);
  // Removes a file, or a directory with everything in it; links are removed, not followed.
  virtual void removeAll(const std::string& path);
  // Moves the entry at `from` (a link as a link) to `to`, where nothing may be; false when it
  // did not move.
  virtual bool rename(const std::string& from, const std::string& to);
  // Removes the directory when it is empty; false when it is still there.
  virtual bool removeDirectory(const std::string& path);
  virtual std::int64_t modifiedMillis(const std::string& path) const;
  // Whether the kernel tells a watch of every change to the file system the directory open as
  // `directory` lies on: not for changes made from other machines to network and cluster file
  // systems, nor always for those a user-space file system makes on its own.
  virtual bool changesToldAt(int directory) const;
};

}  // namespace vostrelle::files
