#include "fs/native_writes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>

#include "fs/native_paths.h"
#include "fs/native_root.h"

namespace vostrelle::files {

namespace fs = std::filesystem;

NativeWrites::NativeWrites(std::string folder, std::chrono::nanoseconds settleTime)
    : folder_(std::move(folder)), settleTime_(settleTime) {}

void NativeWrites::write(NativeFiles& files, const std::string& root, const std::string& path,
                         const std::string& text) {
  if (syncs_ == WriteSyncs::Grouped) {
    grouped_ = true;
    files.writeTextUnsynced(path, text);
    return wrote(path);
  }
  // A name made durable now, or by the file system at any moment, must not come before a
  // grouped file's (a file before the one its folder was marked by).
  if (!readyToName(files, root)) return;
  if (syncs_ == WriteSyncs::Each) {
    files.writeText(path, text);
  } else {
    files.writeTextEntryUnsynced(path, text);
    wrote(path);
  }
  if (settleTime_.count() > 0) ours(NativeFiles::versionAt(path));
}

bool NativeWrites::readyToName(NativeFiles& files, const std::string& root) {
  if (grouped_ && !makeDurable(files, root)) return false;
  if (beforeNaming_) beforeNaming_();
  return true;
}

bool NativeWrites::named(NativeFiles& files, const std::string& path) {
  if (syncs_ != WriteSyncs::Each) {
    wrote(path);
    return true;
  }
  const auto slash = path.rfind('/');
  return files.syncFile(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}

void NativeWrites::wrote(const std::string& path) {
  pending_ = true;
  if (!since_) since_.reset(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  unsynced_.push_back(path);
}

void NativeWrites::stage(std::string temp, std::string target, std::optional<FileVersion> written,
                         std::optional<FileVersion> over) {
  wrote(temp);
  staged_.push_back({std::move(temp), std::move(target), written, over});
}

bool NativeWrites::syncNoted(NativeFiles& files, const std::string& at) {
  const auto whole = files.syncedWhole(at);
  const std::string top = withoutTrailingSlashes(folder_);
  std::set<std::string> folders;
  bool synced = true;
  for (const auto& path : unsynced_) {
    const auto fileSystem = files.fileSystemOf(path);
    // Gone since: nothing of it is left to make durable.
    if (!fileSystem || (whole && fileSystem->device == whole->device)) continue;
    if (!files.syncFile(path)) synced = false;
    // The folders that name it and the folders made on the way, up to the folder written below.
    for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      const std::string folder = path.substr(0, slash);
      if (!folder.starts_with(top)) break;
      folders.insert(folder);
      if (folder.size() <= top.size()) break;
    }
  }
  for (const auto& folder : folders) {
    if (!files.syncFile(folder)) synced = false;
  }
  if (!files.syncFileSystem(at, since_.get())) synced = false;
  if (!synced) return false;
  unsynced_.clear();
  since_.reset();
  return true;
}

bool NativeWrites::makeDurable(NativeFiles& files, const std::string& root) {
  if (!pending_ && staged_.empty()) return true;
  auto waiting = std::move(staged_);
  staged_.clear();
  if (!syncNoted(files, root)) {
    for (const auto& each : waiting) files.removeAll(each.temp);
    return false;
  }
  pending_ = false;
  grouped_ = false;
  if (waiting.empty()) return true;
  if (beforeNaming_) beforeNaming_();
  // Their contents are durable now, so a name made durable below leads to a whole file. Each
  // goes in place only in a folder that still lies in the folder of these writes: one the user
  // moved out and linked back in its place since is not written through.
  std::error_code error;
  const fs::path inside = fs::canonical(root, error);
  // Each name made below waits for the sync after them, also where an error cuts this short.
  pending_ = true;
  for (auto& each : waiting) {
    const bool confined = !error && directoryWithin(each.target, inside);
    const bool put = confined && (each.over ? files.placeStagedOver(each.temp, each.target, *each.over)
                                            : files.placeStaged(each.temp, each.target));
    if (put) ours(each.written);
    // A staged file outside is left there, as nothing outside is removed either; one that was
    // to go over a file is gone already.
    if (!put && confined && !each.over) files.removeAll(each.temp);
    if (put) wrote(each.target);
    // The version it has in place, taken once it is there, where that is still the file as
    // written (putting it there moved only its change time). A path staged more than once in a
    // pass, or once not put in place, tells nothing of which write it holds: it gets a version
    // no file has, and is read back.
    const auto inPlace = put && each.written ? NativeFiles::versionAt(each.target) : std::nullopt;
    auto [at, added] = placed_.try_emplace(std::move(each.target));
    at->second = added && inPlace && inPlace->sameContents(*each.written) ? *inPlace : FileVersion{};
  }
  if (!syncNoted(files, root)) return false;
  pending_ = false;
  return true;
}

bool NativeWrites::placedAsWritten(const std::string& path) {
  if (placed_.empty()) return false;
  const auto it = placed_.find(path);
  if (it == placed_.end()) return false;
  const FileVersion inPlace = it->second;
  placed_.erase(it);
  return NativeFiles::versionAt(path) == inPlace;
}

void NativeWrites::forgetStaged() {
  staged_.clear();
  placed_.clear();
}

void NativeWrites::ours(const std::optional<FileVersion>& written) {
  if (!written || settleTime_.count() == 0) return;
  // Those written longer ago than `settleTime` have settled anyway.
  const auto before = std::chrono::system_clock::now().time_since_epoch() - settleTime_;
  std::erase_if(ours_, [&](const auto& each) {
    return std::chrono::nanoseconds(each.second.modifiedNanoseconds) < before;
  });
  ours_[written->inode] = *written;
}

bool NativeWrites::isOurs(const FileVersion& version) const {
  const auto it = ours_.find(version.inode);
  if (it == ours_.end()) return false;
  // Put in place by a rename since it was written, which moved its change time.
  return it->second.sameContents(version);
}

}  // namespace vostrelle::files
