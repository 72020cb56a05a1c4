// The program vostrelle-notes-sync.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "notesdaemon/entry_point.h"
#include "notesdaemon/headless_vault.h"

namespace vostrelle::notesdaemon {

[[noreturn]] void main(const std::vector<std::string>& arguments) {
  const int status = runNotesDaemon(arguments, headlessVaultOpener());
  // Threads of a job that ignored its stop, or of the keyring's D-Bus connection, may still
  // run: flush, then end without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace vostrelle::notesdaemon

int main(int argc, char** argv) {
  vostrelle::notesdaemon::main(std::vector<std::string>(argv + 1, argv + argc));
}
