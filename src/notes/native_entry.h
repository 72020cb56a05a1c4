// What is at a path of the notes folder on disk, for its documents, folders and location.
#pragma once

#include <sys/stat.h>

#include <string>

namespace vostrelle::notes {

enum class Entry { Missing, File, Directory, Link };

// What is at the path itself, links not followed.
inline Entry entryAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Entry::Missing;
  if (S_ISLNK(st.st_mode)) return Entry::Link;
  return S_ISDIR(st.st_mode) ? Entry::Directory : Entry::File;
}

}  // namespace vostrelle::notes
