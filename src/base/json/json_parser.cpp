#include "base/json/json_parser.h"

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/utf8.h"

namespace vostrelle::json {
namespace {

// Puts the values of a document into a tree as a parser finds them, with no recursion.
//
// The members of an open object are kept in a vector of their own and moved into the object
// when it closes. The object type's own vector holds pairs with a const key, which it copies,
// nested values and all, each time it grows; a deep or wide document would make that cost
// quadratic or exhaust the stack. An object also finds a repeated key by a linear search,
// so an open object with many keys keeps a hash index of them instead.
class TreeAssembler {
 public:
  explicit TreeAssembler(Json& root) : root_(root) {}

  // Where the next value goes: the root, the end of the open array, or the member whose key
  // came last.
  Json& slot() {
    if (stack_.empty()) return root_;
    Frame& frame = stack_.back();
    if (!frame.object) return frame.container->get_ref<Json::array_t&>().emplace_back();
    return frame.members[frame.pending].second;
  }

  // Opens an object or an array in `at` (a slot just taken). False when that nests too deeply.
  bool open(Json& at, bool object) {
    if (stack_.size() == kMaxJsonDepth) return false;
    at = object ? Json::object() : Json::array();
    stack_.push_back(Frame{&at, object, {}, nullptr, 0});
    return true;
  }

  // The key of the next member of the innermost object. A key already present keeps its place
  // and its member takes the new value.
  void key(std::string&& name) {
    Frame& frame = stack_.back();
    auto& members = frame.members;
    if (frame.keys) {
      auto [at, added] = frame.keys->try_emplace(name, members.size());
      if (!added) {
        frame.pending = at->second;
        return;
      }
    } else {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == name) {
          frame.pending = i;
          return;
        }
      }
      if (members.size() == kSearchedKeys) {
        frame.keys = std::make_unique<std::unordered_map<std::string, std::size_t>>();
        for (std::size_t i = 0; i < members.size(); ++i) frame.keys->emplace(members[i].first, i);
        frame.keys->emplace(name, members.size());
      }
    }
    frame.pending = members.size();
    members.emplace_back(std::move(name), Json());
  }

  void close() {
    Frame& frame = stack_.back();
    if (frame.object) {
      auto& object = frame.container->get_ref<Json::object_t&>();
      object.reserve(frame.members.size());
      for (auto& [name, value] : frame.members) object.emplace_back(std::move(name), std::move(value));
    }
    stack_.pop_back();
  }

  bool done() const { return stack_.empty(); }
  bool innermostIsObject() const { return stack_.back().object; }

 private:
  // Objects with more keys than this get a hash index; smaller ones are searched, which costs
  // no allocation.
  static constexpr std::size_t kSearchedKeys = 16;

  struct Frame {
    Json* container;
    bool object;
    std::vector<std::pair<std::string, Json>> members;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> keys;
    std::size_t pending;
  };

  Json& root_;
  std::vector<Frame> stack_;
};

// Builds the tree from nlohmann's parser events; used only to refuse text with nlohmann's
// verdict and position.
class SaxBuilder {
 public:
  explicit SaxBuilder(Json& root) : tree_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return put(Json(value)); }
  bool string(Json::string_t& value) { return put(Json(std::move(value))); }
  bool binary(Json::binary_t&) { return false; }  // JSON text holds no binary values
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool key(Json::string_t& name) {
    tree_.key(std::move(name));
    return true;
  }
  bool end_object() {
    tree_.close();
    return true;
  }
  bool end_array() {
    tree_.close();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    errorAt_ = position;
    return false;
  }

  std::size_t errorAt() const { return errorAt_; }
  bool tooDeep() const { return tooDeep_; }

 private:
  bool put(Json&& value) {
    tree_.slot() = std::move(value);
    return true;
  }
  bool open(bool object) {
    if (tree_.open(tree_.slot(), object)) return true;
    tooDeep_ = true;
    return false;
  }

  TreeAssembler tree_;
  std::size_t errorAt_ = 0;
  bool tooDeep_ = false;
};

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Whether any byte of `word` is below `n` (n <= 0x80), or any byte has its high bit set. Never
// misses such a byte; the lowest flagged byte is the first one.
constexpr std::uint64_t flagsBelowOrHigh(std::uint64_t word, std::uint8_t n) noexcept {
  return ((word - kEveryByte * n) & ~word & kHighBits) | (word & kHighBits);
}

// Bytes that a JSON string holds as they are: no control character, quote, backslash or
// non-ASCII byte.
constexpr std::array<bool, 256> kPlainInString = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

constexpr char32_t kReplacement = 0xFFFD;

// The reader for the text that parseJson nearly always sees: well-formed UTF-8 and JSON. It
// reads a byte range at a time rather than one character at a time, and checks UTF-8 only
// inside strings, the only place where non-ASCII bytes may stand. It refuses what nlohmann's
// parser refuses (apart from what the tolerant mode lets through) but says nothing about why;
// parseJson then asks nlohmann's parser, which gives the message.
class DirectReader {
 public:
  DirectReader(std::string_view text, JsonText mode)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(p_ + text.size()),
        tolerant_(mode == JsonText::Tolerant) {}

  bool read(Json& root) {
    // nlohmann skips a byte order mark at the very start.
    if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) p_ += 3;
    TreeAssembler tree(root);
    for (;;) {
      skipSpace();
      if (p_ == end_) return false;
      Json& slot = tree.slot();
      switch (*p_) {
        case '{':
        case '[': {
          const bool object = *p_++ == '{';
          if (!tree.open(slot, object)) return false;
          skipSpace();
          if (p_ != end_ && *p_ == (object ? '}' : ']')) {
            ++p_;
            tree.close();
            break;
          }
          if (object && !key(tree)) return false;
          continue;
        }
        case '"': {
          std::string text;
          if (!string(text)) return false;
          slot = Json(std::move(text));
          break;
        }
        case 't':
          if (!literal("true")) return false;
          slot = Json(true);
          break;
        case 'f':
          if (!literal("false")) return false;
          slot = Json(false);
          break;
        case 'n':
          if (!literal("null")) return false;
          slot = Json(nullptr);
          break;
        default:
          if (!number(slot)) return false;
          break;
      }
      // A value is complete: close the containers that end here, then find the next slot.
      for (;;) {
        skipSpace();
        if (tree.done()) return p_ == end_;
        if (p_ == end_) return false;
        const unsigned char c = *p_++;
        const bool object = tree.innermostIsObject();
        if (c == (object ? '}' : ']')) {
          tree.close();
          continue;
        }
        if (c != ',') return false;
        if (object) {
          skipSpace();
          if (!key(tree)) return false;
        }
        break;
      }
    }
  }

 private:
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

  // Reads `"key":` of the innermost object.
  bool key(TreeAssembler& tree) {
    std::string name;
    if (p_ == end_ || *p_ != '"' || !string(name)) return false;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    tree.key(std::move(name));
    return true;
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
    if (unit < 0) return false;
    char32_t codePoint = static_cast<char32_t>(unit);
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (!tolerant_) return false;
      codePoint = kReplacement;
    } else if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = lowSurrogate();
      if (low >= 0) {
        codePoint =
            0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
      } else if (tolerant_ && low == kNoLowSurrogate) {
        codePoint = kReplacement;
      } else {
        return false;
      }
    }
    appendUtf8(out, codePoint);
    return true;
  }

  static constexpr int kNoLowSurrogate = -1;
  static constexpr int kBadEscape = -2;

  // After a high surrogate: the low surrogate escape that follows (consumed), kNoLowSurrogate
  // when none follows (nothing consumed), or kBadEscape for a "\u" without four hex digits.
  int lowSurrogate() noexcept {
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return kNoLowSurrogate;
    const unsigned char* at = p_;
    p_ += 2;
    const int low = hex4();
    if (low < 0) return kBadEscape;
    if (low >= 0xDC00 && low <= 0xDFFF) return low;
    p_ = at;
    return kNoLowSurrogate;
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
  // one, a float with a fraction or exponent or when the integer is beyond its kind's range.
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
    if (!isFloat) {
      if (negative) {
        Json::number_integer_t value;
        if (std::from_chars(first, last, value).ec == std::errc()) {
          slot = Json(value);
          return true;
        }
      } else {
        Json::number_unsigned_t value;
        if (std::from_chars(first, last, value).ec == std::errc()) {
          slot = Json(value);
          return true;
        }
      }
    } else {
      double value;
      if (std::from_chars(first, last, value).ec == std::errc()) {
        slot = Json(value);
        return true;
      }
    }
    // Out of range for its kind: nlohmann reads the text as the nearest double, and refuses it
    // when that is no finite number.
    const std::string copy(first, last);
    const double value = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(value) && !tolerant_) return false;
    slot = Json(value);
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  bool tolerant_;
};

}  // namespace

Json parseJson(std::string_view text, std::string_view what, JsonText mode) {
  {
    Json root;
    if (DirectReader(text, mode).read(root)) return root;
  }
  // Checked up front so that the message says what is wrong rather than where the lexer stopped.
  if (!isWellFormedUtf8(text)) throw ArgumentError(std::string(what) + ": text is not well-formed UTF-8");
  Json root;
  SaxBuilder builder(root);
  if (Json::sax_parse(text.begin(), text.end(), &builder)) return root;
  if (builder.tooDeep()) {
    throw ArgumentError(std::string(what) + ": not well-formed JSON (nested deeper than " +
                        std::to_string(kMaxJsonDepth) + ")");
  }
  throw ArgumentError(std::string(what) + ": not well-formed JSON (at byte " +
                      std::to_string(builder.errorAt()) + ")");
}

std::string dumpJson(const Json& json, std::string_view what) {
  try {
    return json.dump();
  } catch (const Json::type_error&) {
    throw ArgumentError(std::string(what) + ": text is not well-formed UTF-8");
  }
}

}  // namespace vostrelle::json
