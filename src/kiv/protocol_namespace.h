// Domain separation: every key derivation and signed message of the protocol begins with a
// label "<vendor token>/<label>", so that nothing made under one vendor token is accepted
// under another. Immutable; the default namespace ("vostrelle") is shared by all threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace vostrelle::kiv {

class ProtocolNamespace {
 public:
  // ArgumentError for a blank token or one holding '/'.
  explicit ProtocolNamespace(std::string vendorToken);

  static const ProtocolNamespace& defaultNamespace();

  const std::string& vendorToken() const { return vendorToken_; }
  // UTF-8 of vendorToken + "/" + label.
  Bytes label(std::string_view label) const;
  std::string toString() const { return "ProtocolNamespace(" + vendorToken_ + ")"; }

  bool operator==(const ProtocolNamespace&) const = default;

 private:
  std::string vendorToken_;
};

// Labels the protocol forms under its namespace.
inline constexpr std::string_view kLabelLayerChaCha = "v1/layer-chacha";
inline constexpr std::string_view kLabelLayerAes = "v1/layer-aes";
inline constexpr std::string_view kLabelDeviceIdentity = "v4/device-identity";
inline constexpr std::string_view kLabelMembership = "v2/membership";
inline constexpr std::string_view kLabelMemberKeyWrap = "v2/member-key-wrap";

}  // namespace vostrelle::kiv

template <>
struct std::hash<vostrelle::kiv::ProtocolNamespace> {
  std::size_t operator()(const vostrelle::kiv::ProtocolNamespace& ns) const noexcept {
    return std::hash<std::string>{}(ns.vendorToken());
  }
};
