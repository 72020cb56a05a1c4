// Parsing JSON text into a tree, and writing a tree back as compact text.
//
// The parser takes time linear in the size of the text, whatever the number of keys of an
// object, and never recurses: nesting costs heap, and is bounded by kMaxJsonDepth so that the
// recursive operations on the finished tree (copy, dump, record readers) stay far from the end
// of the stack. Every refusal is an ArgumentError that names `what`, never the text itself,
// because the text may be a decrypted payload.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace vostrelle::json {

// Containers nested deeper than this are refused as malformed JSON.
inline constexpr std::size_t kMaxJsonDepth = 256;

enum class JsonText {
  // RFC 8259 as nlohmann reads it: a lone surrogate escape or a number beyond the range of a
  // double refuses the whole document.
  Strict,
  // For documents whose members are read one by one and dropped alone when they cannot be
  // read: a lone surrogate escape reads as U+FFFD, and a number beyond the range of a double
  // reads as an infinity, which no number reader takes.
  Tolerant,
};

// Parses text into a tree in document order. A key that occurs twice in one object keeps its
// first place and its last value. Malformed UTF-8 or JSON, or nesting deeper than
// kMaxJsonDepth, fails with ArgumentError naming `what`.
Json parseJson(std::string_view text, std::string_view what, JsonText mode = JsonText::Strict);

// The compact text of a tree. Text that is not well-formed UTF-8 fails with ArgumentError naming
// `what`; no replacement character is ever substituted.
std::string dumpJson(const Json& json, std::string_view what);

}  // namespace vostrelle::json
