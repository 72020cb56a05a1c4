#include "base/json/json_text.h"

#include <array>
#include <charconv>

#include "base/errors.h"
#include "base/utf8.h"

namespace vostrelle::json {
namespace {

// What each byte below 0x80 is written as inside a string: itself (empty) or its escape.
constexpr std::array<std::string_view, 0x80> kEscapes = [] {
  std::array<std::string_view, 0x80> escapes{};
  constexpr std::string_view kControls[0x20] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
  };
  for (std::size_t c = 0; c < 0x20; ++c) escapes[c] = kControls[c];
  escapes['"'] = "\\\"";
  escapes['\\'] = "\\\\";
  return escapes;
}();

}  // namespace

void appendJsonString(std::string& out, std::string_view text, std::string_view what) {
  if (!isWellFormedUtf8(text)) throw ArgumentError(std::string(what) + ": text is not well-formed UTF-8");
  out += '"';
  std::size_t plain = 0;  // start of the run of bytes not yet written, none of which needs escaping
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80 || kEscapes[byte].empty()) continue;
    out.append(text.data() + plain, i - plain);
    out += kEscapes[byte];
    plain = i + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

void appendJsonInteger(std::string& out, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace vostrelle::json
