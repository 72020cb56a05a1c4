// The program vostrelle-notes-sync.
#include <string>
#include <vector>

#include "notesdaemon/entry_point.h"
#include "notesdaemon/headless_vault.h"

namespace vostrelle::notesdaemon {

// Runs the daemon with the headless vault opener and never returns.
[[noreturn]] void main(const std::vector<std::string>& arguments) {
  runNotesDaemon(arguments, headlessVaultOpener());
}

}  // namespace vostrelle::notesdaemon

int main(int argc, char** argv) {
  // Drops argv[0], the program name, before handing over the arguments.
  vostrelle::notesdaemon::main(std::vector<std::string>(argv + 1, argv + argc));
}
