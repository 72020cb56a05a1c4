#include "daemon/command_registry.h"

#include "base/errors.h"

namespace vostrelle::daemon {

void CommandRegistry::add(std::string name, Command command) {
  const auto [it, added] = commands_.try_emplace(std::move(name), std::move(command));
  if (!added) throw ArgumentError("control operation registered twice: " + it->first);
}

const CommandRegistry::Command* CommandRegistry::find(std::string_view name) const {
  const auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

}  // namespace vostrelle::daemon
