#include "sharing/sync/models/json_io.h"

#include <limits>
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
  // Trees built in memory bypass parseJson's check; text must stay writable.
  if (!isWellFormedUtf8(text)) place.fail("is not well-formed UTF-8");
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
