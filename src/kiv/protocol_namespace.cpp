#include "kiv/protocol_namespace.h"

#include <algorithm>

#include "base/errors.h"
#include "base/utf8.h"

namespace vostrelle::kiv {

namespace {

// The white space characters of Unicode (the Zs, Zl and Zp categories and the ASCII controls
// that count as space), which make a token blank.
bool isWhitespace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case 0x0B:
    case 0x0C:
    case U'\r':
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case U' ':
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isBlank(const std::string& token) {
  auto points = decodeUtf8(token);
  if (!points) return false;  // bytes that are not text are not white space
  return std::all_of(points->begin(), points->end(), isWhitespace);
}

}  // namespace

ProtocolNamespace::ProtocolNamespace(std::string vendorToken) : vendorToken_(std::move(vendorToken)) {
  if (isBlank(vendorToken_)) throw ArgumentError("A namespace vendor token cannot be blank");
  if (vendorToken_.find('/') != std::string::npos) {
    throw ArgumentError("A vendor token is one path segment, without '/'");
  }
}

const ProtocolNamespace& ProtocolNamespace::defaultNamespace() {
  static const ProtocolNamespace instance("vostrelle");
  return instance;
}

Bytes ProtocolNamespace::label(std::string_view label) const {
  std::string text = vendorToken_;
  text += '/';
  text += label;
  return toBytes(text);
}

}  // namespace vostrelle::kiv
