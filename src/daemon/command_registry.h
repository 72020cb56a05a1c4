// The control operations by name, each turning one request into one response: the built-in
// operations and a program's extra commands in one table. Names match exactly (case
// matters).
//
// Thread-safety: filled before the control server starts; find may then be called from any
// thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "daemon/control_records.h"

namespace vostrelle::daemon {

class CommandRegistry {
 public:
  using Command = std::function<ControlResponse(const ControlRequest&)>;

  // Throws ArgumentError "control operation registered twice: <name>".
  void add(std::string name, Command command);
  // The command of that name; nullptr when there is none.
  const Command* find(std::string_view name) const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace vostrelle::daemon
