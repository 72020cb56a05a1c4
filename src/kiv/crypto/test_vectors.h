// Reads the known-answer files in testdata/: "# comment" lines, then records that start with
// "[name]" and hold "field = value" lines; byte values are hex. Test-only.
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/hex.h"

namespace vostrelle::test {

struct Vector {
  std::string name;
  std::map<std::string, std::string> fields;

  const std::string& text(const std::string& field) const {
    auto it = fields.find(field);
    if (it == fields.end()) throw std::runtime_error(name + ": no field " + field);
    return it->second;
  }
  Bytes bytes(const std::string& field) const { return fromHex(text(field)); }
  std::int64_t number(const std::string& field) const { return std::stoll(text(field)); }
};

inline std::vector<Vector> loadVectors(const std::string& file) {
  std::ifstream in("testdata/" + file);
  if (!in) throw std::runtime_error("cannot read testdata/" + file);
  std::vector<Vector> vectors;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      vectors.push_back(Vector{line.substr(1, line.size() - 2), {}});
      continue;
    }
    auto eq = line.find(" = ");
    std::string value = eq == std::string::npos ? "" : line.substr(eq + 3);
    if (line.size() > 2 && line.compare(line.size() - 2, 2, " =") == 0) eq = line.size() - 2;
    if (eq == std::string::npos || vectors.empty())
      throw std::runtime_error("bad line in " + file + ": " + line);
    vectors.back().fields[line.substr(0, eq)] = value;
  }
  return vectors;
}

// The bytes 00 01 02 ... of the given length (byte i is i mod 256).
inline Bytes counting(std::size_t length) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

inline Bytes expose(const SecretBytes& secret) {
  return Bytes(secret.begin(), secret.end());
}

}  // namespace vostrelle::test
