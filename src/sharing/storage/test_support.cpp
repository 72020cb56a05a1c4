#include "sharing/storage/test_support.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>

#include "base/errors.h"
#include "kiv/crypto/crypto_provider.h"

namespace vostrelle::sharing::storage::testing {

std::optional<std::string> MemoryStorage::get(const std::string& key) const {
  auto it = records.find(key);
  if (it == records.end()) return std::nullopt;
  return it->second;
}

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

bool FaultyStorage::admit() {
  ++writes;
  if (failAt == 0 || writes < failAt) return true;
  if (kill) ::raise(SIGKILL);
  if (crash) throw Crash();
  return false;
}

bool FaultyStorage::remove(const std::string& key) {
  return (admit() || !failRemoves) && inner_->remove(key);
}

bool FaultyStorage::set(const std::string& key, const std::string& value) {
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
  std::filesystem::remove_all(path_, ignored);
}

Bytes rootKey() {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

std::shared_ptr<sealed::SealedStore> vaultStore(std::shared_ptr<KeyValueStorage> storage) {
  return std::make_shared<sealed::SealedStore>(kiv::provider(), rootKey(), std::move(storage));
}

}  // namespace vostrelle::sharing::storage::testing
