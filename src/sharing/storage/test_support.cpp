/*
 * Provides test doubles and helpers for the storage layer. MemoryStorage keeps records in a map,
 * and FaultyStorage wraps another storage, counting each write, removal, stage and sync and
 * failing from a chosen count onward. VaultDirectory owns a temporary directory for its lifetime,
 * and vaultStore seals under a fixed root key. readLanesAsTheApplication rereads the lane index,
 * the bases and the envelopes from a sealed store and validates them the way the application does.
 */
#include "sharing/storage/test_support.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "kiv/crypto/crypto_provider.h"
#include "kiv/envelope/lane_envelope.h"

namespace vostrelle::sharing::storage::testing {

std::optional<std::string> MemoryStorage::get(const std::string& key) const {
  auto it = records.find(key);
  if (it == records.end()) return std::nullopt;
  return it->second;
}

// Removing a missing key still succeeds.
bool MemoryStorage::remove(const std::string& key) {
  records.erase(key);
  return true;
}

bool MemoryStorage::set(const std::string& key, const std::string& value) {
  records[key] = value;
  return true;
}

void MemoryStorage::setChecked(const std::string& key, const std::string& value) {
  records[key] = value;
}

// Every guarded operation increments writes, including failed ones. failAt 0 never fails;
// otherwise calls numbered failAt and later fail, either by killing the process, by throwing
// Crash, or by returning false.
bool FaultyStorage::admit() {
  ++writes;
  if (failAt == 0 || writes < failAt) return true;
  if (kill) ::raise(SIGKILL);
  if (crash) throw Crash();
  return false;
}

bool FaultyStorage::remove(const std::string& key) {
  // When admission fails but failRemoves is off, the removal still goes through to the inner
  // storage.
  return (admit() || !failRemoves) && inner_->remove(key);
}

bool FaultyStorage::set(const std::string& key, const std::string& value) {
  // A key is recorded in written only when both admission and the inner write succeed.
  if (!admit() || !inner_->set(key, value)) return false;
  written.push_back(key);
  return true;
}

void FaultyStorage::setChecked(const std::string& key, const std::string& value) {
  if (!admit()) throw StateError("could not write " + key);
  inner_->setChecked(key, value);
  written.push_back(key);
}

void FaultyStorage::stage(const std::string& key, const std::string& value) {
  if (!admit()) throw StateError("could not write " + key);
  inner_->stage(key, value);
  written.push_back(key);
}

void FaultyStorage::sync() {
  if (!admit()) throw StateError("could not sync");
  inner_->sync();
  written.push_back("(sync)");
}

VaultDirectory::VaultDirectory() {
  // Each base is tried in turn, and the first one in which mkdtemp can create a unique directory
  // is used.
  for (const char* base : {"/dev/shm", "/tmp"}) {
    std::string pattern = std::string(base) + "/vault.XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
      return;
    }
  }
  throw StateError("cannot make a vault directory: " + lastError());
}

VaultDirectory::VaultDirectory(const std::string& base) {
  std::string pattern = base + "/vault.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw StateError("cannot make a vault directory: " + lastError());
  path_ = pattern;
}

VaultDirectory::~VaultDirectory() {
  std::error_code ignored;
  // Errors are ignored so that the destructor never throws.
  std::filesystem::remove_all(path_, ignored);
}

Bytes rootKey() {
  Bytes key(32);
  // The key is fixed, with byte i set to i, so every vaultStore seals under the same root key.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

std::shared_ptr<sealed::SealedStore> vaultStore(std::shared_ptr<KeyValueStorage> storage) {
  return std::make_shared<sealed::SealedStore>(kiv::provider(), rootKey(), std::move(storage));
}

namespace {

// A record's JSON object, or nothing when it is absent, does not open or is no JSON object.
std::optional<nlohmann::json> objectIn(const sealed::SealedStore& store, const std::string& record) {
  const sealed::SealedRead read = store.read(record);
  if (read.state != sealed::SealedRead::State::Present) return std::nullopt;
  const auto& bytes = read.plaintext;
  // Parsing with exceptions disabled returns a discarded value on bad input, which is treated like
  // an absent record.
  const nlohmann::json json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  return json;
}

bool isInt32(const nlohmann::json& value) {
  // Unsigned numbers are checked only against the upper bound, because they cannot be negative.
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max();
  if (!value.is_number_integer()) return false;
  const auto n = value.get<std::int64_t>();
  return n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

std::map<std::string, LaneAsRead> readLanesAsTheApplication(const sealed::SealedStore& store,
                                                            const std::string& calendarId) {
  std::map<std::string, std::int32_t> index;
  if (const auto json = objectIn(store, "lane-index")) {
    for (const auto& [lane, mark] : json->items()) {
      // A single bad mark empties the whole index, so that no lane is read from a partial one.
      if (!isInt32(mark)) {
        index.clear();
        break;
      }
      index[lane] = mark.get<std::int32_t>();
    }
  }
  std::map<std::string, sync::LaneBase> bases;
  if (const auto json = objectIn(store, "lane-bases")) {
    for (const auto& [lane, base] : json->items()) {
      // A base must be an object with exactly two members: an int32 "count" and a string "head".
      if (!base.is_object() || base.size() != 2 || !base.contains("count") || !base.contains("head") ||
          !isInt32(base["count"]) || !base["head"].is_string()) {
        bases.clear();
        break;
      }
      bases[lane] = sync::LaneBase{base["count"].get<std::int32_t>(), base["head"].get<std::string>()};
    }
  }

  std::map<std::string, LaneAsRead> lanes;
  for (const auto& [lane, next] : index) {
    LaneAsRead& read = lanes[lane];
    std::int32_t seq = 0;
    // A base below 1 stands for none.
    if (const auto base = bases.find(lane); base != bases.end() && base->second.count >= 1) {
      read.base = base->second;
      seq = base->second.count;
    }
    for (; seq < next; ++seq) {
      const sealed::SealedRead entry = store.read("lane/" + lane + "/" + std::to_string(seq));
      // Reading stops at the first missing or unopenable entry, which leaves the lane shorter than
      // its mark.
      if (entry.state != sealed::SealedRead::State::Present) break;
      Bytes bytes = exposeSecret(entry.plaintext);
      const auto envelope = kiv::envelope::LaneEnvelope::deserialise(std::make_shared<const Bytes>(bytes));
      // An envelope that is not version 3, or that names another calendar, lane or sequence than
      // its record, is treated as an error rather than skipped.
      if (envelope.version() != 3 || envelope.calendarId() != calendarId || envelope.lane() != lane ||
          envelope.seq() != seq) {
        throw ArgumentError("lane " + lane + " holds another envelope at " + std::to_string(seq));
      }
      read.envelopes.push_back(std::move(bytes));
    }
  }
  return lanes;
}

}  // namespace vostrelle::sharing::storage::testing
