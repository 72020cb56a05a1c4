#include "sharing/sync/models/json_io.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include "base/utf8.h"

namespace vostrelle::sharing::sync::models {
namespace {

// Builds an ordered tree from parser events. nlohmann's own builder finds each key by a linear
// search of the object so far, which makes an object of n keys cost n squared; here every open
// object keeps a hash index of its keys instead.
class OrderedTreeBuilder {
 public:
  explicit OrderedTreeBuilder(Json& root) : root_(root) {}

  bool null() { return place(Json(nullptr)) != nullptr; }
  bool boolean(bool value) { return place(Json(value)) != nullptr; }
  bool number_integer(Json::number_integer_t value) { return place(Json(value)) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)) != nullptr; }
  bool number_float(Json::number_float_t value, const Json::string_t&) {
    return place(Json(value)) != nullptr;
  }
  bool string(Json::string_t& value) { return place(Json(std::move(value))) != nullptr; }
  bool binary(Json::binary_t&) { return false; }  // JSON text holds no binary values

  bool start_object(std::size_t) {
    stack_.push_back(Frame{place(Json::object()), {}});
    return true;
  }
  bool key(Json::string_t& name) {
    Frame& frame = stack_.back();
    auto& members = frame.container->get_ref<Json::object_t&>();
    auto [slot, added] = frame.keys.try_emplace(name, members.size());
    if (added) members.emplace_back(std::move(name), Json());
    pending_ = &(members.begin() + static_cast<std::ptrdiff_t>(slot->second))->second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back(Frame{place(Json::array()), {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    errorAt_ = position;
    return false;
  }

  std::size_t errorAt() const { return errorAt_; }

 private:
  struct Frame {
    Json* container;
    std::unordered_map<std::string, std::size_t> keys;
  };

  // Puts a finished value where the parser stands: the root, the end of the open array, or the
  // member whose key came last. Pointers to open containers stay valid because a container is
  // only appended to while it is the innermost one.
  Json* place(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json* container = stack_.back().container;
    if (container->is_array()) {
      auto& elements = container->get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *pending_ = std::move(value);
    return pending_;
  }

  Json& root_;
  std::vector<Frame> stack_;
  Json* pending_ = nullptr;
  std::size_t errorAt_ = 0;
};

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Whether any byte of `word` is below `n` (n <= 0x80), or any byte has its high bit set. Never
// misses such a byte; the lowest flagged byte is the first one.
constexpr std::uint64_t flagsBelowOrHigh(std::uint64_t word, std::uint8_t n) noexcept {
  return ((word - kEveryByte * n) & ~word & kHighBits) | (word & kHighBits);
}

// Length of the ASCII prefix of `text`, a word at a time.
std::size_t asciiPrefix(std::string_view text) noexcept {
  std::size_t i = 0;
  for (; text.size() - i >= 8; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & kHighBits) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

// Bytes that a JSON string holds as they are: no control character, quote, backslash or
// non-ASCII byte.
constexpr std::array<bool, 256> kPlainInString = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// A direct reader for the text that parseJson nearly always sees: well-formed UTF-8 and JSON. It
// builds the tree that OrderedTreeBuilder would, but a byte range at a time rather than one
// character at a time, and checks UTF-8 only inside strings, the only place where non-ASCII
// bytes may stand. It gives up on anything it is not sure of (malformed text, an integer out of
// its kind's range, a float that does not convert cleanly); parseJson then reads the text again
// with nlohmann's parser, which keeps the last word on what is refused and with which message.
// No recursion, so that nesting depth costs heap, not stack.
class DirectReader {
 public:
  explicit DirectReader(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  bool read(Json& root) {
    // nlohmann skips a byte order mark at the very start.
    if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) p_ += 3;
    Json* slot = &root;
    for (;;) {
      skipSpace();
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
        case '[': {
          const bool object = *p_++ == '{';
          *slot = object ? Json::object() : Json::array();
          stack_.push_back(Frame{slot, nullptr});
          skipSpace();
          if (p_ != end_ && *p_ == (object ? '}' : ']')) {
            ++p_;
            stack_.pop_back();
            break;
          }
          slot = object ? member() : &slot->get_ref<Json::array_t&>().emplace_back();
          if (slot == nullptr) return false;
          continue;
        }
        case '"': {
          std::string text;
          if (!string(text)) return false;
          *slot = Json(std::move(text));
          break;
        }
        case 't':
          if (!literal("true")) return false;
          *slot = Json(true);
          break;
        case 'f':
          if (!literal("false")) return false;
          *slot = Json(false);
          break;
        case 'n':
          if (!literal("null")) return false;
          *slot = Json(nullptr);
          break;
        default:
          if (!number(*slot)) return false;
          break;
      }
      // A value is complete: close the containers that end here, then find the next slot.
      for (;;) {
        skipSpace();
        if (stack_.empty()) return p_ == end_;
        if (p_ == end_) return false;
        Json* container = stack_.back().container;
        const unsigned char c = *p_++;
        if (container->is_object()) {
          if (c == '}') {
            stack_.pop_back();
            continue;
          }
          if (c != ',') return false;
          skipSpace();
          slot = member();
        } else {
          if (c == ']') {
            stack_.pop_back();
            continue;
          }
          if (c != ',') return false;
          slot = &container->get_ref<Json::array_t&>().emplace_back();
        }
        break;
      }
      if (slot == nullptr) return false;
    }
  }

 private:
  // Objects with more keys than this get a hash index, so that finding a repeated key stays
  // constant time; smaller ones are searched, which costs no allocation.
  static constexpr std::size_t kSearchedKeys = 16;

  struct Frame {
    Json* container;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> keys;
  };

  void skipSpace() noexcept {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) noexcept {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // Reads `"key":` of the innermost object and answers the slot of its value: a new member, or
  // the one that the key already names, which keeps its place and takes the new value.
  Json* member() {
    std::string name;
    if (p_ == end_ || *p_ != '"' || !string(name)) return nullptr;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return nullptr;
    ++p_;
    Frame& frame = stack_.back();
    auto& members = frame.container->get_ref<Json::object_t&>();
    if (frame.keys) {
      auto [slot, added] = frame.keys->try_emplace(name, members.size());
      if (!added) return &(members.begin() + static_cast<std::ptrdiff_t>(slot->second))->second;
    } else {
      for (auto& [key, value] : members) {
        if (key == name) return &value;
      }
      if (members.size() == kSearchedKeys) {
        frame.keys = std::make_unique<std::unordered_map<std::string, std::size_t>>();
        for (std::size_t i = 0; i < members.size(); ++i) {
          frame.keys->emplace((members.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
        }
        frame.keys->emplace(name, members.size());
      }
    }
    return &members.emplace_back(std::move(name), Json()).second;
  }

  // Reads a string whose opening quote is at p_, appending whole runs of plain bytes.
  bool string(std::string& out) {
    const unsigned char* run = ++p_;
    for (;;) {
      while (end_ - p_ >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p_, 8);
        const std::uint64_t special = flagsBelowOrHigh(word, 0x20) |
                                      flagsBelowOrHigh(word ^ (kEveryByte * '"'), 1) |
                                      flagsBelowOrHigh(word ^ (kEveryByte * '\\'), 1);
        if (special) {
          p_ += std::countr_zero(special) / 8;
          break;
        }
        p_ += 8;
      }
      while (p_ != end_ && kPlainInString[*p_]) ++p_;
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
        ++p_;
        return true;
      }
      if (c == '\\') {
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
        ++p_;
        if (!escape(out)) return false;
        run = p_;
        continue;
      }
      if (c < 0x20) return false;
      // A UTF-8 sequence never holds an ASCII byte, so a run of non-ASCII bytes is checked alone.
      const unsigned char* nonAscii = p_;
      while (p_ != end_ && *p_ >= 0x80) ++p_;
      if (!isWellFormedUtf8(std::string_view(reinterpret_cast<const char*>(nonAscii),
                                             static_cast<std::size_t>(p_ - nonAscii)))) {
        return false;
      }
    }
  }

  // Reads the escape after a backslash.
  bool escape(std::string& out) {
    static constexpr std::string_view kNames = "\"\\/bfnrt";
    static constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
    if (p_ == end_) return false;
    const char c = static_cast<char>(*p_++);
    if (c != 'u') {
      const std::size_t at = kNames.find(c);
      if (at == std::string_view::npos) return false;
      out += kMeanings[at];
      return true;
    }
    const int unit = hex4();
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    char32_t codePoint = static_cast<char32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      const int low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      codePoint =
          0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
    }
    appendUtf8(out, codePoint);
    return true;
  }

  // Four hex digits, or -1.
  int hex4() noexcept {
    if (end_ - p_ < 4) return -1;
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = *p_++;
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return -1;
      }
      value = value * 16 + digit;
    }
    return value;
  }

  static bool isDigit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

  // A number by JSON's grammar, with nlohmann's kinds: unsigned without a minus sign, signed with
  // one, a float with a fraction or exponent.
  bool number(Json& slot) {
    const unsigned char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    bool isFloat = false;
    if (p_ != end_ && *p_ == '.') {
      isFloat = true;
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      isFloat = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    if (isFloat) {
      double value;
      const auto [at, error] = std::from_chars(first, last, value);
      if (error != std::errc() || at != last || !std::isfinite(value)) return false;
      slot = Json(value);
    } else if (negative) {
      Json::number_integer_t value;
      const auto [at, error] = std::from_chars(first, last, value);
      if (error != std::errc() || at != last) return false;
      slot = Json(value);
    } else {
      Json::number_unsigned_t value;
      const auto [at, error] = std::from_chars(first, last, value);
      if (error != std::errc() || at != last) return false;
      slot = Json(value);
    }
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  std::vector<Frame> stack_;
};

std::string quoted(std::string_view key) {
  return "\"" + std::string(key) + "\"";
}

std::optional<std::int64_t> asInt64(const Json& json) {
  if (json.is_number_unsigned()) {
    auto value = json.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (json.is_number_integer()) return json.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

Json parseJson(std::string_view text, std::string_view what) {
  {
    Json root;
    if (DirectReader(text).read(root)) return root;
  }
  // Checked up front so that the message says what is wrong rather than where the lexer stopped.
  if (!isWellFormedUtf8(text)) throw ArgumentError(std::string(what) + ": text is not well-formed UTF-8");
  Json root;
  OrderedTreeBuilder builder(root);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
    throw ArgumentError(std::string(what) + ": not well-formed JSON (at byte " +
                        std::to_string(builder.errorAt()) + ")");
  }
  return root;
}

std::string dumpJson(const Json& json, std::string_view what) {
  try {
    return json.dump();
  } catch (const Json::type_error&) {
    throw ArgumentError(std::string(what) + ": text is not well-formed UTF-8");
  }
}

std::string JsonPlace::where() const {
  std::string out = std::string(record) + ": " + quoted(key);
  if (index) out += "[" + std::to_string(*index) + "]";
  return out;
}

void JsonPlace::fail(std::string_view problem) const {
  throw ArgumentError(where() + " " + std::string(problem));
}

void JsonPlace::failInside(std::string_view message) const {
  throw ArgumentError(where() + ": " + std::string(message));
}

std::string readText(const Json& json, const JsonPlace& place) {
  if (!json.is_string()) place.fail("must be a string");
  const auto& text = json.get_ref<const Json::string_t&>();
  // Trees built in memory bypass parseJson's check; text must stay writable. Mostly ASCII, so
  // that prefix is skipped a word at a time.
  if (!isWellFormedUtf8(std::string_view(text).substr(asciiPrefix(text)))) {
    place.fail("is not well-formed UTF-8");
  }
  return text;
}

std::int32_t readInt32(const Json& json, const JsonPlace& place) {
  auto value = asInt64(json);
  if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
      *value > std::numeric_limits<std::int32_t>::max()) {
    place.fail("must be a 32-bit signed integer");
  }
  return static_cast<std::int32_t>(*value);
}

std::int64_t readInt64(const Json& json, const JsonPlace& place) {
  auto value = asInt64(json);
  if (!value) place.fail("must be a 64-bit signed integer");
  return *value;
}

bool readBool(const Json& json, const JsonPlace& place) {
  if (!json.is_boolean()) place.fail("must be true or false");
  return json.get<bool>();
}

double readDouble(const Json& json, const JsonPlace& place) {
  if (!json.is_number()) place.fail("must be a number");
  return json.get<double>();
}

JsonRecordReader::JsonRecordReader(const Json& json, std::string_view record) : json_(json), record_(record) {
  if (!json.is_object()) throw ArgumentError(std::string(record) + ": not a JSON object");
}

const Json* JsonRecordReader::find(std::string_view key) const {
  auto it = json_.find(key);
  return it == json_.end() ? nullptr : &*it;
}

void JsonRecordReader::finish() const {
  if (missing_.empty()) return;
  std::string message = std::string(record_) + ": missing required key" + (missing_.size() > 1 ? "s " : " ");
  for (std::size_t i = 0; i < missing_.size(); ++i) message += (i ? ", " : "") + quoted(missing_[i]);
  throw ArgumentError(message);
}

}  // namespace vostrelle::sharing::sync::models
