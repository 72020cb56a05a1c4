#include "base/base64.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/errors.h"

namespace vostrelle {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> reverse(const char* alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kStandardReverse = reverse(kStandard);
constexpr auto kUrlReverse = reverse(kUrl);

// Every 12 bits as their two characters, so that three bytes take two look-ups.
struct PairTable {
  const char* alphabet;
  std::array<char, 2 * 4096> pairs{};
  constexpr explicit PairTable(const char* characters) : alphabet(characters) {
    for (int v = 0; v < 4096; ++v) {
      pairs[2 * v] = alphabet[v >> 6];
      pairs[2 * v + 1] = alphabet[v & 63];
    }
  }
};
constexpr PairTable kStandardPairs(kStandard);
constexpr PairTable kUrlPairs(kUrl);

// Whole groups of three bytes as four characters each, one group at a time.
void encodeGroupsOneByOne(const std::uint8_t* from, std::size_t groups, char* to, const PairTable& table) {
  const char* pairs = table.pairs.data();
  for (std::size_t i = 0; i < groups; ++i, from += 3, to += 4) {
    const std::uint32_t v = (std::uint32_t{from[0]} << 16) | (std::uint32_t{from[1]} << 8) | from[2];
    std::memcpy(to, pairs + 2 * (v >> 12), 2);
    std::memcpy(to + 2, pairs + 2 * (v & 0xFFF), 2);
  }
}

#if defined(__x86_64__)
// Eight groups at a time with AVX2, for as many as leave at least ten groups unread before each
// step (a step reads 28 bytes and encodes 24): the number of groups encoded. Each 32-bit lane
// takes the bytes a, b, c of one group as b, a, c, b, so that its two 16-bit halves hold a:b and
// b:c; a multiply in each half moves every 6-bit field into a byte of its own, and the byte's
// value (0 to 63) then gets its character's offset by its range: A-Z, a-z, 0-9, and the last two.
__attribute__((target("avx2"))) std::size_t encodeGroupsAvx2(const std::uint8_t* from, std::size_t groups,
                                                             char* to, const PairTable& table) {
  const auto offset = [&](int value) { return static_cast<char>(table.alphabet[value] - value); };
  const char c62 = offset(62);
  const char c63 = offset(63);
  const __m256i order = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3,
                                         5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, c62, c63, 0, 0, 65,
                                           71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, c62, c63, 0, 0);
  std::size_t done = 0;
  for (; groups - done >= 10; done += 8, from += 24, to += 32) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 12));
    const __m256i in =
        _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), order);
    // a >> 2 and (b & 15) << 2 | c >> 6, each to the low end of its byte...
    const __m256i first = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)),
                                             _mm256_set1_epi32(0x04000040));
    // ...and (a & 3) << 4 | b >> 4 and c & 63.
    const __m256i second = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)),
                                              _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(first, second);
    // 0 for 0-25, 1 for 26-51, 2-11 for 52-61, 12 and 13 for 62 and 63.
    const __m256i range = _mm256_sub_epi8(_mm256_subs_epu8(values, _mm256_set1_epi8(51)),
                                          _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to),
                        _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range)));
  }
  return done;
}

bool hasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// Whole groups of three bytes as four characters each.
void encodeGroups(const std::uint8_t* from, std::size_t groups, char* to, const PairTable& table) {
#if defined(__x86_64__)
  if (groups >= 10 && hasAvx2()) {
    const std::size_t done = encodeGroupsAvx2(from, groups, to, table);
    from += done * 3;
    to += done * 4;
    groups -= done;
  }
#endif
  encodeGroupsOneByOne(from, groups, to, table);
}

// The last one or two bytes; `to` has room for four characters.
void encodeTail(const std::uint8_t* from, std::size_t rest, char* to, const PairTable& table, bool pad) {
  const char* alphabet = table.alphabet;
  const std::uint32_t v = (std::uint32_t{from[0]} << 16) | (rest == 2 ? std::uint32_t{from[1]} << 8 : 0);
  to[0] = alphabet[(v >> 18) & 63];
  to[1] = alphabet[(v >> 12) & 63];
  if (rest == 2) to[2] = alphabet[(v >> 6) & 63];
  if (pad) {
    if (rest == 1) to[2] = '=';
    to[3] = '=';
  }
}

std::string encode(ByteView bytes, const PairTable& table, bool pad) {
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() - whole * 3;
  std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  encodeGroups(bytes.data(), whole, out.data(), table);
  if (rest != 0) encodeTail(bytes.data() + whole * 3, rest, out.data() + whole * 4, table, pad);
  return out;
}

// Decodes unpadded text whose length mod 4 is 0, 2 or 3.
Bytes decodeUnpadded(std::string_view text, const std::array<std::int8_t, 256>& table) {
  if (text.size() % 4 == 1) throw ArgumentError("Base64 text has an impossible length");
  const std::size_t whole = text.size() / 4;
  const std::size_t rest = text.size() % 4;
  Bytes out(whole * 3 + (rest == 0 ? 0 : rest - 1));
  auto value = [&](char c) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) throw ArgumentError("Base64 text holds a character outside its alphabet");
    return static_cast<std::uint32_t>(v);
  };
  const char* from = text.data();
  std::uint8_t* to = out.data();
  for (std::size_t i = 0; i < whole; ++i, from += 4, to += 3) {
    const std::uint32_t v =
        (value(from[0]) << 18) | (value(from[1]) << 12) | (value(from[2]) << 6) | value(from[3]);
    to[0] = static_cast<std::uint8_t>(v >> 16);
    to[1] = static_cast<std::uint8_t>(v >> 8);
    to[2] = static_cast<std::uint8_t>(v);
  }
  if (rest != 0) {
    std::uint32_t v = (value(from[0]) << 18) | (value(from[1]) << 12);
    if (rest == 3) v |= value(from[2]) << 6;
    // The bits below the last whole byte must be zero, so that one text means one value.
    if ((v & (rest == 2 ? 0xFFFFu : 0xFFu)) != 0)
      throw ArgumentError("Base64 text has non-zero trailing bits");
    to[0] = static_cast<std::uint8_t>(v >> 16);
    if (rest == 3) to[1] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

}  // namespace

std::string encodeBase64(ByteView bytes) {
  return encode(bytes, kStandardPairs, true);
}
std::string encodeBase64Url(ByteView bytes) {
  return encode(bytes, kUrlPairs, false);
}

Bytes decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) throw ArgumentError("Base64 text length must be a multiple of 4");
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decodeUnpadded(text.substr(0, text.size() - padding), kStandardReverse);
}

Bytes decodeBase64Url(std::string_view text) {
  return decodeUnpadded(text, kUrlReverse);
}

void Base64Writer::add(ByteView bytes, std::string& out) {
  if (bytes.empty()) return;
  if (held_ != 0) {
    while (held_ < 3 && !bytes.empty()) {
      group_[held_++] = bytes.front();
      bytes = bytes.subspan(1);
    }
    if (held_ < 3) return;
    const std::size_t at = out.size();
    out.resize(at + 4);
    encodeGroups(group_.data(), 1, out.data() + at, kStandardPairs);
    held_ = 0;
  }
  const std::size_t whole = bytes.size() / 3;
  const std::size_t at = out.size();
  out.resize(at + whole * 4);
  encodeGroups(bytes.data(), whole, out.data() + at, kStandardPairs);
  for (std::size_t i = whole * 3; i < bytes.size(); ++i) group_[held_++] = bytes[i];
}

void Base64Writer::finish(std::string& out) {
  if (held_ == 0) return;
  const std::size_t at = out.size();
  out.resize(at + 4);
  encodeTail(group_.data(), held_, out.data() + at, kStandardPairs, true);
  held_ = 0;
}

}  // namespace vostrelle
