// Path text shared by the sources of the tree of files on disk.
#pragma once

#include <string>

namespace vostrelle::files {

inline std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace vostrelle::files
