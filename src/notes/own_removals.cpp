/*
 * Holds the removals this device authored, keyed by record id. The map is loaded from text through
 * the load callback on the first find, put, drop or damage call. It is written back whole through
 * the keep callback only when something changed. format and parse convert the map to and from
 * JSON. A text that does not parse leaves the map empty and records damage, and put trims the map
 * to kMost entries by stamp.
 */
#include "notes/own_removals.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <vector>

#include "base/json/json.h"
#include "base/json/json_parser.h"

namespace vostrelle::notes {

using json::Json;

// The text: {"removals": [{"id": record id, "at": stamp, "held": {lane: [count, head]}, "removed":
// fingerprint}]}.

std::string OwnRemovals::format(const std::unordered_map<std::string, Removal>& removals) {
  // Pointers into the map are sorted by record id, so entries come out in one order whatever the
  // hash map's iteration order is.
  std::vector<const std::pair<const std::string, Removal>*> sorted;
  for (const auto& entry : removals) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](const auto* x, const auto* y) { return x->first < y->first; });
  Json list = Json::array();
  for (const auto* entry : sorted) {
    Json held = Json::object();
    // Each lane becomes a two-element array [count, head], the shape parse checks for.
    for (const auto& [lane, at] : entry->second.held) held[lane] = Json::array({at.count, at.head});
    list.push_back(Json{{"id", entry->first},
                        {"at", entry->second.at.toJson()},
                        {"held", std::move(held)},
                        {"removed", entry->second.removed}});
  }
  return Json{{"removals", std::move(list)}}.dump();
}

std::optional<std::unordered_map<std::string, OwnRemovals::Removal>> OwnRemovals::parse(
    const std::string& text) {
  try {
    // A throw from parsing or from any lookup below ends in the catch, so the whole text counts as
    // unreadable.
    const Json json = json::parseJson(text, "own removals");
    const auto& list = json.at("removals");
    if (!list.is_array()) return std::nullopt;
    std::unordered_map<std::string, Removal> out;
    for (const auto& entry : list) {
      Removal removal;
      removal.at = sharing::sync::models::SharedStamp::fromJson(entry.at("at"));
      const auto& held = entry.at("held");
      if (!held.is_object()) return std::nullopt;
      for (const auto& [lane, at] : held.items()) {
        if (!at.is_array() || at.size() != 2 || !at[0].is_number_integer() || !at[1].is_string())
          return std::nullopt;
        const auto count = at[0].get<std::int64_t>();
        // Counts outside 0 to INT32_MAX reject the whole text rather than being narrowed:
        // 2147483648, for example, is refused instead of cast.
        if (count < 0 || count > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
        removal.held[lane] = {static_cast<std::int32_t>(count), at[1].get<std::string>()};
      }
      const auto& removed = entry.at("removed");
      if (!removed.is_string()) return std::nullopt;
      removal.removed = removed.get<std::string>();
      const auto& id = entry.at("id");
      if (!id.is_string()) return std::nullopt;
      // A record id listed twice keeps its last entry.
      out.insert_or_assign(id.get<std::string>(), std::move(removal));
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void OwnRemovals::load() {
  if (loaded_) return;
  // Set before loading, so a missing or unreadable text is tried only once; later calls see an
  // empty map.
  loaded_ = true;
  const auto text = load_ ? load_() : std::nullopt;
  if (!text) return;
  // One that does not read holds nothing: the stamps decide, as for a removal not recorded.
  if (auto read = parse(*text)) {
    removals_ = std::move(*read);
  } else {
    // removals_ stays empty; the next put sets changed_, so keep then writes over the unreadable
    // text.
    damage_ = "does not read";
  }
}

const std::optional<std::string>& OwnRemovals::damage() {
  load();
  return damage_;
}

const OwnRemovals::Removal* OwnRemovals::find(const std::string& recordId) {
  load();
  const auto found = removals_.find(recordId);
  return found == removals_.end() ? nullptr : &found->second;
}

void OwnRemovals::put(const std::string& recordId, Removal removal) {
  load();
  removals_.insert_or_assign(recordId, std::move(removal));
  changed_ = true;
  // At the 1001st entry, the one with the lowest stamp is erased, which may be the one just put.
  if (removals_.size() <= kMost) return;
  const auto oldest = std::min_element(removals_.begin(), removals_.end(), [](const auto& x, const auto& y) {
    return x.second.at < y.second.at;
  });
  removals_.erase(oldest);
}

void OwnRemovals::drop(const std::string& recordId) {
  load();
  // Dropping an id that is not held leaves no write pending.
  if (removals_.erase(recordId) > 0) changed_ = true;
}

void OwnRemovals::keep() {
  if (!changed_ || !keep_) return;
  // changed_ stays set when the write fails, so the next keep tries again.
  if (keep_(format(removals_))) changed_ = false;
}

}  // namespace vostrelle::notes
