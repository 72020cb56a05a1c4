#include "base/damaged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "base/descriptor.h"
#include "base/errors.h"

namespace vostrelle {

SetAside setAsideDamaged(const std::string& file) {
  constexpr std::string_view kSuffix = ".damaged";
  std::string aside = file + std::string(kSuffix);
  for (int count = 2; count < 1000; ++count) {
    struct stat there {};
    if (::lstat(aside.c_str(), &there) != 0 && errno == ENOENT) break;
    aside = file + std::string(kSuffix) + "-" + std::to_string(count);
  }
  if (::rename(file.c_str(), aside.c_str()) != 0)
    return {false, "it could not be set aside (" + errnoText(errno) + ")"};
  std::filesystem::path folder = std::filesystem::path(file).parent_path();
  if (folder.empty()) folder = ".";
  const Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory) (void)::fsync(directory.get());
  return {true, "it was set aside as " + aside};
}

}  // namespace vostrelle
