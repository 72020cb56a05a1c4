#include "kiv/protocol_namespace.h"

#include "base/errors.h"
#include "base/white_space.h"

namespace vostrelle::kiv {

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
