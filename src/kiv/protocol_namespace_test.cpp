#include "kiv/protocol_namespace.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/test_support.h"

namespace vostrelle::kiv {
namespace {

TEST(ProtocolNamespaceTest, LabelsArePrefixedWithTheVendorToken) {
  const auto& ns = ProtocolNamespace::defaultNamespace();
  EXPECT_EQ(ns.vendorToken(), "vostrelle");
  EXPECT_EQ(asText(ns.label(kLabelLayerAes)), "vostrelle/v1/layer-aes");
  EXPECT_EQ(ns.label(kLabelLayerAes).size(), 22u);
  EXPECT_EQ(asText(ns.label(kLabelLayerChaCha)), "vostrelle/v1/layer-chacha");
  EXPECT_EQ(ns.toString(), "ProtocolNamespace(vostrelle)");
  EXPECT_EQ(ProtocolNamespace("vostrelle"), ns);
  EXPECT_EQ(std::hash<ProtocolNamespace>{}(ProtocolNamespace("vostrelle")),
            std::hash<ProtocolNamespace>{}(ns));
  EXPECT_NE(ProtocolNamespace("other"), ns);
}

TEST(ProtocolNamespaceTest, RefusesBlankTokensAndSlashes) {
  for (const char* blank : {"", " ", "\t\n", "\xE3\x80\x80", "\xC2\xA0", "\xE2\x80\x87", "\xE2\x80\xAF"}) {
    EXPECT_EQ(test::errorMessageOf([&] { ProtocolNamespace{blank}; }),
              "A namespace vendor token cannot be blank");
  }
  // U+0085 (next line) and U+200B (zero width space) are not white space.
  EXPECT_EQ(ProtocolNamespace("\xC2\x85").vendorToken(), "\xC2\x85");
  EXPECT_EQ(ProtocolNamespace("\xE2\x80\x8B").vendorToken(), "\xE2\x80\x8B");
  EXPECT_EQ(test::errorMessageOf([] { ProtocolNamespace{"a/b"}; }),
            "A vendor token is one path segment, without '/'");
  EXPECT_EQ(test::errorMessageOf([] { ProtocolNamespace{" /"}; }),
            "A vendor token is one path segment, without '/'");
  EXPECT_EQ(test::errorMessageOf([] { ProtocolNamespace{"/"}; }),
            "A vendor token is one path segment, without '/'");
}

}  // namespace
}  // namespace vostrelle::kiv
