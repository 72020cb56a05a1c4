#include "base/base64.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace vostrelle {
namespace {

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(encodeBase64(asBytes(plain)), encoded);
    EXPECT_EQ(decodeBase64(encoded), toBytes(plain));
    std::string url = encoded;
    while (!url.empty() && url.back() == '=') url.pop_back();
    EXPECT_EQ(encodeBase64Url(asBytes(plain)), url);
    EXPECT_EQ(decodeBase64Url(url), toBytes(plain));
  }
}

TEST(Base64, UrlAlphabetDiffersOnlyInTwoCharacters) {
  Bytes bytes = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(encodeBase64(bytes), "+/+/");
  EXPECT_EQ(encodeBase64Url(bytes), "-_-_");
  EXPECT_EQ(decodeBase64Url("-_-_"), bytes);
}

TEST(Base64, StrictDecodersRefuseMalformedText) {
  const char* standard[] = {
      "Zg", "Zg=", "Zg===", "Z===", "Zh==", "Zm9=", "Zm8 ", "Zm-_", "=Zg=", "Zg==Zg==", "Zm\n8="};
  for (const char* text : standard) EXPECT_THROW(decodeBase64(text), ArgumentError) << text;
  const char* url[] = {"Zg==", "Z", "Zh", "Zm9", "Zm+/", "Zm 8"};
  for (const char* text : url) EXPECT_THROW(decodeBase64Url(text), ArgumentError) << text;
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  Bytes bytes;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(decodeBase64(encodeBase64(bytes)), bytes);
    EXPECT_EQ(decodeBase64Url(encodeBase64Url(bytes)), bytes);
    bytes.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  }
}

}  // namespace
}  // namespace vostrelle
