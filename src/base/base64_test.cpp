#include "base/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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

// Long texts, which are encoded many groups at a time, against the definition taken six bits at
// a time: every byte value at each of the three places of a group, and every length around the
// steps the encoder takes.
TEST(Base64, LongTextsMatchTheDefinitionSixBitsAtATime) {
  const auto bitByBit = [](const Bytes& bytes, const char* alphabet) {
    std::string out;
    for (std::size_t bit = 0; bit < bytes.size() * 8; bit += 6) {
      int value = 0;
      for (std::size_t b = bit; b < bit + 6; ++b) {
        const int set = b < bytes.size() * 8 ? (bytes[b / 8] >> (7 - b % 8)) & 1 : 0;
        value = value * 2 + set;
      }
      out += alphabet[value];
    }
    return out;
  };
  const char* standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const char* url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  Bytes every(3 * 256 * 3);
  for (std::size_t i = 0; i < every.size(); ++i) {
    // Byte value i / 3 % 256 at place i % 3, the other places varying.
    every[i] = static_cast<std::uint8_t>(i % 3 == (i / 768) ? i / 3 % 256 : i * 97 + 5);
  }
  for (std::size_t length : {29, 30, 31, 32, 53, 54, 55, 56, 57, 60, 100, 1000, 2303, 2304}) {
    const Bytes bytes(every.begin(), every.begin() + static_cast<std::ptrdiff_t>(length));
    std::string padded = bitByBit(bytes, standard);
    const std::string unpadded = bitByBit(bytes, url);
    while (padded.size() % 4 != 0) padded += '=';
    EXPECT_EQ(encodeBase64(bytes), padded) << length;
    EXPECT_EQ(encodeBase64Url(bytes), unpadded) << length;
  }
}

// Text made piece by piece equals the whole-buffer text for any split: pieces of every length
// up to a few groups (so that each leftover of one and two bytes is carried), empty pieces, and
// one large piece after a small one.
TEST(Base64, WriterMatchesWholeTextForEverySplit) {
  Bytes bytes(70'000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 7);
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;  // repeated until the bytes are used up
  };
  const Case cases[] = {{0, {1}},
                        {1, {1}},
                        {2, {1}},
                        {3, {2}},
                        {4, {3}},
                        {5, {0, 2}},
                        {100, {1}},
                        {100, {2}},
                        {101, {4, 5}},
                        {102, {7}},
                        {70'000, {1, 69'998}},
                        {70'000, {65'536}},
                        {69'999, {5}}};
  for (const auto& c : cases) {
    const ByteView all = ByteView(bytes).first(c.size);
    Base64Writer writer;
    std::string text;
    std::size_t at = 0, next = 0;
    while (at < all.size()) {
      const std::size_t n = std::min(c.pieces[next++ % c.pieces.size()], all.size() - at);
      writer.add(all.subspan(at, n), text);
      at += n;
    }
    writer.finish(text);
    EXPECT_EQ(text, encodeBase64(all)) << c.size << " bytes";
  }
}

}  // namespace
}  // namespace vostrelle
