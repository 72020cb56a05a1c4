#include "sharing/sync/models/shared_value.h"

#include <array>
#include <functional>

#include "base/json/json_text.h"
#include "sharing/sync/models/hashing.h"

namespace vostrelle::sharing::sync::models {
namespace {

constexpr const char* kRecord = "SharedValue";

// Serial name and JSON key of each variant, in the order of the variant list.
struct VariantForm {
  std::string_view type;
  std::string_view key;
};
constexpr std::array<VariantForm, std::variant_size_v<SharedValue::Variant>> kForms = {{
    {"text", "value"},
    {"number", "value"},
    {"flag", "value"},
    {"date", "isoDate"},
    {"time", "isoTime"},
    {"dates", "isoDates"},
    {"alerts", "values"},
    {"tagDefaults", "value"},
    {"ids", "values"},
    {"tags", "values"},
    {"place", "value"},
    {"views", "values"},
}};

// Builds variant `I` from its member's JSON.
template <std::size_t I>
SharedValue readVariant(const Json& member, const JsonPlace& place) {
  using V = std::variant_alternative_t<I, SharedValue::Variant>;
  if constexpr (std::is_same_v<V, SharedValue::Text>) return V{readText(member, place)};
  if constexpr (std::is_same_v<V, SharedValue::Number>) return V{readInt32(member, place)};
  if constexpr (std::is_same_v<V, SharedValue::Flag>) return V{readBool(member, place)};
  if constexpr (std::is_same_v<V, SharedValue::Date>) return V{readText(member, place)};
  if constexpr (std::is_same_v<V, SharedValue::Time>) return V{readText(member, place)};
  if constexpr (std::is_same_v<V, SharedValue::Dates>) return V{readTexts(member, place)};
  if constexpr (std::is_same_v<V, SharedValue::Alerts>)
    return V{readList(member, place, nested(&SharedAlert::fromJson))};
  if constexpr (std::is_same_v<V, SharedValue::TagDefaultsValue>)
    return V{nested(&SharedTagDefaults::fromJson)(member, place)};
  if constexpr (std::is_same_v<V, SharedValue::Ids>) return V{readTexts(member, place)};
  if constexpr (std::is_same_v<V, SharedValue::Tags>)
    return V{readList(member, place, nested(&SharedTag::fromJson))};
  if constexpr (std::is_same_v<V, SharedValue::Place>)
    return V{nested(&SharedLocation::fromJson)(member, place)};
  if constexpr (std::is_same_v<V, SharedValue::Views>) return V{readTexts(member, place)};
}

using VariantReader = SharedValue (*)(const Json&, const JsonPlace&);

template <std::size_t... I>
constexpr std::array<VariantReader, sizeof...(I)> variantReaders(std::index_sequence<I...>) {
  return {&readVariant<I>...};
}
constexpr auto kReaders = variantReaders(std::make_index_sequence<kForms.size()>{});

struct MemberWriter {
  JsonDefaults defaults;
  Json operator()(const SharedValue::Text& v) const { return v.value; }
  Json operator()(const SharedValue::Number& v) const { return v.value; }
  Json operator()(const SharedValue::Flag& v) const { return v.value; }
  Json operator()(const SharedValue::Date& v) const { return v.isoDate; }
  Json operator()(const SharedValue::Time& v) const { return v.isoTime; }
  Json operator()(const SharedValue::Dates& v) const { return v.isoDates; }
  Json operator()(const SharedValue::Alerts& v) const { return recordsToJson(v.values, defaults); }
  Json operator()(const SharedValue::TagDefaultsValue& v) const { return v.value->toJson(defaults); }
  Json operator()(const SharedValue::Ids& v) const { return v.values; }
  Json operator()(const SharedValue::Tags& v) const { return recordsToJson(v.values, defaults); }
  Json operator()(const SharedValue::Place& v) const { return v.value->toJson(defaults); }
  Json operator()(const SharedValue::Views& v) const { return v.values; }
};

// Appends a variant's member as `MemberWriter` would make it and `dumpJson` write it. The rare
// nested records are written through their trees.
struct MemberText {
  std::string& out;
  JsonDefaults defaults;
  std::string_view what;
  void operator()(const SharedValue::Text& v) const { json::appendJsonString(out, v.value, what); }
  void operator()(const SharedValue::Number& v) const { json::appendJsonInteger(out, v.value); }
  void operator()(const SharedValue::Flag& v) const { out += v.value ? "true" : "false"; }
  void operator()(const SharedValue::Date& v) const { json::appendJsonString(out, v.isoDate, what); }
  void operator()(const SharedValue::Time& v) const { json::appendJsonString(out, v.isoTime, what); }
  void operator()(const SharedValue::Dates& v) const { texts(v.isoDates); }
  void operator()(const SharedValue::Alerts& v) const {
    out += dumpJson(recordsToJson(v.values, defaults), what);
  }
  void operator()(const SharedValue::TagDefaultsValue& v) const {
    out += dumpJson(v.value->toJson(defaults), what);
  }
  void operator()(const SharedValue::Ids& v) const { texts(v.values); }
  void operator()(const SharedValue::Tags& v) const {
    out += dumpJson(recordsToJson(v.values, defaults), what);
  }
  void operator()(const SharedValue::Place& v) const { out += dumpJson(v.value->toJson(defaults), what); }
  void operator()(const SharedValue::Views& v) const { texts(v.values); }

  void texts(const std::vector<std::string>& values) const {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      json::appendJsonString(out, values[i], what);
    }
    out += ']';
  }
};

struct MemberHash {
  std::size_t operator()(const SharedValue::Text& v) const { return hashOf(v.value); }
  std::size_t operator()(const SharedValue::Number& v) const { return hashOf(v.value); }
  std::size_t operator()(const SharedValue::Flag& v) const { return hashOf(v.value); }
  std::size_t operator()(const SharedValue::Date& v) const { return hashOf(v.isoDate); }
  std::size_t operator()(const SharedValue::Time& v) const { return hashOf(v.isoTime); }
  std::size_t operator()(const SharedValue::Dates& v) const { return hashOf(v.isoDates); }
  std::size_t operator()(const SharedValue::Alerts& v) const { return hashOf(v.values); }
  std::size_t operator()(const SharedValue::TagDefaultsValue& v) const { return v.value->hash(); }
  std::size_t operator()(const SharedValue::Ids& v) const { return hashOf(v.values); }
  std::size_t operator()(const SharedValue::Tags& v) const { return hashOf(v.values); }
  std::size_t operator()(const SharedValue::Place& v) const { return v.value->hash(); }
  std::size_t operator()(const SharedValue::Views& v) const { return hashOf(v.values); }
};

}  // namespace

std::string_view SharedValue::typeName() const noexcept {
  return kForms[variant_.index()].type;
}

std::size_t SharedValue::hash() const {
  std::size_t seed = variant_.index();
  hashCombine(seed, std::visit(MemberHash{}, variant_));
  return seed;
}

SharedValue SharedValue::fromJson(const Json& json) {
  if (!json.is_object()) throw ArgumentError(std::string(kRecord) + ": not a JSON object");
  auto type = json.find("type");
  if (type == json.end()) throw ArgumentError(std::string(kRecord) + ": missing required key \"type\"");
  JsonPlace typePlace{kRecord, "type", std::nullopt};
  if (!type->is_string()) typePlace.fail("must be a string");
  const auto& name = type->get_ref<const Json::string_t&>();
  for (std::size_t i = 0; i < kForms.size(); ++i) {
    if (kForms[i].type != name) continue;
    auto member = json.find(kForms[i].key);
    if (member == json.end()) {
      throw ArgumentError(std::string(kRecord) + ": missing required key \"" + std::string(kForms[i].key) +
                          "\"");
    }
    return kReaders[i](*member, JsonPlace{kRecord, kForms[i].key, std::nullopt});
  }
  typePlace.fail("names no variant");
}

Json SharedValue::toJson(JsonDefaults defaults) const {
  const VariantForm& form = kForms[variant_.index()];
  Json out = Json::object();
  out["type"] = std::string(form.type);
  out[std::string(form.key)] = std::visit(MemberWriter{defaults}, variant_);
  return out;
}

void SharedValue::appendJsonText(std::string& out, JsonDefaults defaults, std::string_view what) const {
  const VariantForm& form = kForms[variant_.index()];
  out += "{\"type\":";
  json::appendJsonString(out, form.type, what);
  out += ',';
  json::appendJsonString(out, form.key, what);
  out += ':';
  std::visit(MemberText{out, defaults, what}, variant_);
  out += '}';
}

}  // namespace vostrelle::sharing::sync::models
