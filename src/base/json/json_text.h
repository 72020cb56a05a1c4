// Compact JSON text written straight into a string, byte for byte as `dumpJson` writes the same
// values held in a tree: for records written once per change, where building and freeing the
// tree would cost more than the text itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vostrelle::json {

// Appends `text` as a JSON string: quoted, with '"', '\' and the control characters escaped
// ("\b", "\t", "\n", "\f", "\r", the others as "\u00xx"), everything else as it is. Text that is
// not well-formed UTF-8 fails with ArgumentError naming `what`, as `dumpJson` does, and leaves
// `out` as it was.
void appendJsonString(std::string& out, std::string_view text, std::string_view what);

// Appends an integer in decimal.
void appendJsonInteger(std::string& out, std::int64_t value);

}  // namespace vostrelle::json
