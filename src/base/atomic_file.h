// Replacing a data file so that a reader sees either the old contents or the new ones, even
// across a crash: write a temporary file in the same directory, fsync it, rename it over the
// target, fsync the directory.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace vostrelle {

// What a replacement gives the new file. `Given`: the mode handed in, before the umask, owned by
// this process. `Kept`: where a plain file is at the path (a link is not followed), the access
// that file gave: its permission bits (the umask aside), and its owner and group where this
// process may give them (as root, or a group it is a member of). Where it may not, the new file
// is this process's, and no class of user is given more than it had: others keep their bits,
// a group other than the file's gets only what both its members and others had, and the owner
// only what this process had. Set-id and sticky bits are never kept. Where nothing is at the
// path, as `Given`.
enum class Access { Given, Kept };

// The permission bits to give a new file that replaces `old` (see `Access::Kept`), owned by
// `uid` and `gid` as far as its owner and group could be changed to `old`'s. `inGroup`: whether
// the process writing it is a member of `old`'s group.
mode_t keptMode(const struct stat& old, uid_t uid, gid_t gid, bool inGroup);

// Writes `data` to `path` atomically with the given permission bits (default 0644 before
// the umask). Throws StateError with the operation, the path and the system error.
void replaceFileAtomically(const std::filesystem::path& path, ByteView data, mode_t mode = 0644,
                           Access access = Access::Given);

// A file's contents made piece by piece: handed to the writer as they come, so that contents
// larger than what is worth holding whole are never held whole. A replacement that has to start
// over (see NativeFileStorage) may call it again; it hands out the same contents each time. What
// it throws ends the replacement, which leaves the old file as it was and no temporary file.
using FileContents = std::function<void(const std::function<void(ByteView)>& write)>;

// The same replacement of contents made piece by piece, each piece written as it comes.
void replaceFileAtomically(const std::filesystem::path& path, const FileContents& contents,
                           mode_t mode = 0644);

// The same replacement without its two syncs: a reader sees the old contents or the new ones,
// but after a crash the file may be missing or torn until the file system has been synced
// (syncfs of a descriptor opened before the write). For files that nothing reads until a later
// write that follows such a sync names them. Where nothing is at `path` yet, the new file is
// made unnamed and linked in whole, so that no temporary name is made or left behind.
void replaceFileUnsynced(const std::filesystem::path& path, ByteView data, mode_t mode = 0644,
                         Access access = Access::Given);

// The same replacement of the entry `name` of the directory open as `directory`, where `path`
// names the same entry: a new file is made unnamed in the directory and linked in under `name`
// through the descriptor, without walking the directory's path again. Where that cannot be done
// (something is at `name` already, the directory is gone, no unnamed files), `path` is replaced
// as above. Errors name `path`.
void replaceFileUnsynced(int directory, const std::string& name, const std::filesystem::path& path,
                         ByteView data, mode_t mode = 0644);

// The same replacement with the file's contents synced before it replaces anything, but not the
// directory: after a crash the path holds the old file or the whole new one, and the new one
// for sure only once the file system has been synced (syncfs) since. For many files of which
// nothing depends on any one until such a sync.
void replaceFileEntryUnsynced(const std::filesystem::path& path, ByteView data, mode_t mode = 0644,
                              Access access = Access::Given);

// Writes `data`, unsynced, to a new temporary file beside `path`, named as one of
// `replaceFileAtomically`'s, and answers its path; the caller moves it into place or removes it.
// `written`, when given, gets the file's status as the write left it, from the descriptor it
// was written through.
std::filesystem::path stageFile(const std::filesystem::path& path, ByteView data, mode_t mode = 0644,
                                struct stat* written = nullptr, Access access = Access::Given);

// The name of the temporary file beside the file `name`, before mkstemp fills its six places:
// "." + name + ".tmp.XXXXXX", with `name` cut short (`cutUtf8`) where the whole would be longer
// than a file name may be (255 bytes), so that a file of the longest name is written as any
// other. Its target then reads as that cut name.
std::string temporaryNamePattern(std::string_view name);

// The name of the file that a temporary file of `replaceFileAtomically` was made for, when
// `name` is the name of one: "." + target + ".tmp." + six letters or digits. None otherwise.
// For a file of a name too long to be kept whole there, this is its cut name, which names
// nothing the writer wrote.
std::optional<std::string_view> atomicWriteTarget(std::string_view name);

// A temporary file of an atomic write this much older than now is left from a write that did not
// finish (the process was killed or the machine stopped): a write holds it only while it writes,
// syncs and renames one file.
inline constexpr std::chrono::minutes kAtomicWriteLeftoverAge{60};

// Whether the entry at `path` (relative to the directory open as `directory`, or AT_FDCWD) is
// such a leftover: named as one, a plain file (links are not followed), last changed at least
// kAtomicWriteLeftoverAge ago.
bool isAtomicWriteLeftover(int directory, const std::string& path);

// The whole file, or nothing when it does not exist; throws StateError on other failures.
std::optional<Bytes> readFileIfExists(const std::filesystem::path& path);

// Creates `folder` and its missing parents, each new one with mode 0700 (before the umask);
// existing ones are left as they are. Throws StateError naming the first one that could not be
// made and the system error. Something other than a folder at `folder` itself is not reported.
void createPrivateFolders(const std::filesystem::path& folder);

}  // namespace vostrelle
