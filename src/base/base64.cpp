#include "base/base64.h"

#include <array>
#include <cstring>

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

// Whole groups of three bytes as four characters each.
void encodeGroups(const std::uint8_t* from, std::size_t groups, char* to, const PairTable& table) {
  const char* pairs = table.pairs.data();
  for (std::size_t i = 0; i < groups; ++i, from += 3, to += 4) {
    const std::uint32_t v = (std::uint32_t{from[0]} << 16) | (std::uint32_t{from[1]} << 8) | from[2];
    std::memcpy(to, pairs + 2 * (v >> 12), 2);
    std::memcpy(to + 2, pairs + 2 * (v & 0xFFF), 2);
  }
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
