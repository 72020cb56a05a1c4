// Test helpers of the vault's stores: text storage in memory, a storage wrapper that fails or
// "crashes" at a chosen write, and sealed stores over a fixed root key.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "sharing/storage/key_value_storage.h"
#include "sharing/storage/sealed/sealed_store.h"
#include "sharing/sync/lane_store.h"

namespace vostrelle::sharing::storage::testing {

// Records in a map: the stand-in for the vault directory where files are not the point.
class MemoryStorage final : public KeyValueStorage {
 public:
  std::map<std::string, std::string> records;

  std::optional<std::string> get(const std::string& key) const override;
  bool remove(const std::string& key) override;
  [[nodiscard]] bool set(const std::string& key, const std::string& value) override;
  void setChecked(const std::string& key, const std::string& value) override;
};

// What a crashed storage throws: the process would have ended here.
class Crash : public std::runtime_error {
 public:
  Crash() : std::runtime_error("crashed") {}
};

// Passes calls to `inner` and counts writes (set, setChecked, stage, sync, remove; a sync is
// listed in `written` as "(sync)"). From write number
// `failAt` (counting from 1) on, writes fail as a full disk would ("could not write " and the key;
// `set` answers false), while removes still work unless `failRemoves`; or, with `crash`, every
// further write throws Crash before it reaches `inner`; or, with `kill`, write `failAt` kills the
// process with SIGKILL before it reaches `inner`.
class FaultyStorage final : public KeyValueStorage {
 public:
  explicit FaultyStorage(std::shared_ptr<KeyValueStorage> inner) : inner_(std::move(inner)) {}

  std::size_t writes = 0;
  std::size_t failAt = 0;  // 0: never
  bool crash = false;
  bool kill = false;
  bool failRemoves = false;
  std::vector<std::string> written;  // the keys of the writes that reached `inner`, in order
  mutable std::size_t reads = 0;     // calls of `get`

  std::optional<std::string> get(const std::string& key) const override {
    ++reads;
    return inner_->get(key);
  }
  bool remove(const std::string& key) override;
  [[nodiscard]] bool set(const std::string& key, const std::string& value) override;
  void setChecked(const std::string& key, const std::string& value) override;
  void stage(const std::string& key, const std::string& value) override;
  void sync() override;

 private:
  // False when this write is to fail; throws Crash when it is to crash.
  bool admit();

  std::shared_ptr<KeyValueStorage> inner_;
};

// A fresh directory for a vault on a memory file system where there is one (/dev/shm), so that
// tests and benchmarks doing many synced writes stay quick; else below /tmp. Removed with its
// contents at the end.
class VaultDirectory {
 public:
  VaultDirectory();
  // Below `base` instead, for a vault on that directory's file system.
  explicit VaultDirectory(const std::string& base);
  ~VaultDirectory();
  VaultDirectory(const VaultDirectory&) = delete;
  VaultDirectory& operator=(const VaultDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A lane of the vault as the desktop application reads it: it knows the lane index, the lane
// bases and the entry records, and nothing else. Written from the vault format alone, so that
// tests check what the sealed lane store leaves in the vault against another reader than its own.
struct LaneAsRead {
  std::optional<sync::LaneBase> base;
  std::vector<Bytes> envelopes;  // serialised, from the base's count (or 0) on

  friend bool operator==(const LaneAsRead&, const LaneAsRead&) = default;
};

// Every lane that "lane-index" names, read that way: the index and the bases are read strictly
// (an absent record, one that does not open or does not decode exactly counts as empty); each
// lane starts at its base, and its entries are read from the base's count up to the index mark,
// stopping at the first that is absent or does not open. A lane with a base and no mark is not
// read. ArgumentError for an entry that opens but is not the envelope of its place (another
// calendar, lane or seq, or no envelope): such a vault does not open.
std::map<std::string, LaneAsRead> readLanesAsTheApplication(const sealed::SealedStore& store,
                                                            const std::string& calendarId);

// The root key of the tests' vaults: bytes 0x00 to 0x1f.
Bytes rootKey();

// A sealed store of the vault namespace over `storage` with rootKey().
std::shared_ptr<sealed::SealedStore> vaultStore(std::shared_ptr<KeyValueStorage> storage);

}  // namespace vostrelle::sharing::storage::testing
