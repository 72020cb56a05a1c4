// The JSON vocabulary every record format of the system shares: the tree type and the one
// switch that says whether a writer leaves defaults out. Trees are nlohmann's insertion-ordered
// `ordered_json`, so writers emit declaration order and readers see document order.
#pragma once

#include <nlohmann/json.hpp>

namespace vostrelle::json {

using Json = nlohmann::ordered_json;

// Whether a writer leaves out fields that hold their default (the compact form) or writes every
// field, absent ones as null.
enum class JsonDefaults { LeaveOut, Write };

}  // namespace vostrelle::json
