// `SealedStore`: byte records kept in a `KeyValueStorage`, each sealed with the vault's root key.
// The desktop application reads and writes the same records, so every derivation is fixed:
//
//   storage key := ns "/" lowercase-hex(SHA-256(UTF-8(ns "/" key)))    (80 characters for the vault)
//   associated data := UTF-8(ns "/" key)
//   stored text := standard Base64 (padded, no line breaks) of Cascade.seal(root key, plaintext,
//                  associated data, default protocol namespace)
//
// Text that is not well-formed UTF-8 is taken with U+FFFD in place of each bad sequence. The record
// key itself is never stored, and a record copied under another name does not open.
//
// Reads never fail: a missing, undecodable or unopenable record reads as absent. Writes never pass
// a lost write off as done: `put` answers false, `putChecked` throws. No lock of its own; its
// callers serialise their use.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "kiv/cascade.h"
#include "kiv/crypto/crypto_provider.h"
#include "sharing/storage/key_value_storage.h"

namespace vostrelle::sharing::storage::sealed {

// What the vault holds under one record key.
struct SealedRead {
  enum class State { Absent, Unreadable, Present };
  State state = State::Absent;
  SecretBytes plaintext;  // empty unless Present
};

class SealedStore {
 public:
  // The namespace of every sealed record of the vault.
  static constexpr std::string_view kVaultNamespace = "vostrelle/vault";

  SealedStore(const kiv::CryptoProvider& provider, ByteView storageKey,
              std::shared_ptr<KeyValueStorage> storage, std::string ns = std::string(kVaultNamespace));

  // The plaintext, or nothing for a missing or unreadable record; an unreadable one is logged.
  std::optional<SecretBytes> get(const std::string& key) const;
  // The same read, telling a record that does not open from one that is not there; logs nothing.
  SealedRead read(const std::string& key) const;
  // Seals and stores; false (logged by the storage) when the write was lost. A seal that cannot
  // be made (a root key that is not 32 bytes) throws.
  [[nodiscard]] bool put(const std::string& key, ByteView value) const;
  // `put` of the pieces put together, sealed, encoded and handed to the storage piece by piece:
  // the same stored text, without the whole plaintext, blob or text ever held at once.
  [[nodiscard]] bool putPieces(const std::string& key, std::span<const ByteView> value) const;
  // Seals and stores, or throws what the storage throws.
  void putChecked(const std::string& key, ByteView value) const;
  // `putChecked` through the storage's `stage`, made durable by `sync` (KeyValueStorage).
  void stage(const std::string& key, ByteView value) const;
  void sync() const;
  // True when no record remains under the key.
  bool remove(const std::string& key) const;

  std::string keyFor(const std::string& key) const;
  Bytes aad(const std::string& key) const;
  static std::string encode(ByteView blob);

  const KeyValueStorage& storage() const { return *storage_; }
  const kiv::CryptoProvider& provider() const { return provider_; }
  const std::string& ns() const { return namespace_; }

 private:
  std::string sealedText(const std::string& key, ByteView value) const;

  const kiv::CryptoProvider& provider_;
  SecretBytes storageKey_;
  // The Cascade layer keys of `storageKey_`, derived once; none for a key that seals nothing.
  std::optional<kiv::Cascade::LayerKeys> layers_;
  std::shared_ptr<KeyValueStorage> storage_;
  std::string namespace_;
};

}  // namespace vostrelle::sharing::storage::sealed
