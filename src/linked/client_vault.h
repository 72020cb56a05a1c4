// `ClientVault`: the opened vault as its stores see it: the record storage, the root key and the
// two swappable stores (secrets and preferences) that start in memory and are switched to the
// sealed records once the vault root is found. Every sealed store of the vault is made here, from
// the vault's own copy of the root key, and only while it holds one.
//
// `close` wipes the key and points the swappable stores back at empty memory, so that whatever
// still holds one of them after the headless sync is dropped can no longer reach the vault.
//
// Thread-safety: none of its own; it is used on the sync job's thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "kiv/crypto/crypto_provider.h"
#include "notes/persisted_notes_tree.h"
#include "sharing/storage/key_value_storage.h"
#include "sharing/storage/sealed/sealed_store.h"
#include "sharing/storage/secret_store.h"
#include "sharing/storage/sharing_preferences.h"

namespace vostrelle::linked {

class ClientVault {
 public:
  // The sealed record holding the persisted notes tree.
  static constexpr std::string_view kNotesRecord = "notes";

  ClientVault(const kiv::CryptoProvider& provider, std::shared_ptr<sharing::storage::KeyValueStorage> storage,
              std::shared_ptr<securestorage::SwappableSecretStore> secrets,
              std::shared_ptr<sharing::storage::SwappableSharingPreferences> preferences);
  ClientVault(const ClientVault&) = delete;
  ClientVault& operator=(const ClientVault&) = delete;

  // Keeps its own copy.
  void setRootKey(ByteView rootKey) { rootKey_ = SecretBytes(rootKey.begin(), rootKey.end()); }
  bool hasRootKey() const { return rootKey_.has_value(); }
  void close();

  // A sealed store over the vault; StateError "The vault is locked" without a root key.
  std::shared_ptr<const sharing::storage::sealed::SealedStore> sealedStore() const;
  // The sealed record "notes" as text: absent without a root key or a readable record; writes
  // without a root key are dropped.
  std::shared_ptr<notes::NotesBlob> notesBlob();

 private:
  const kiv::CryptoProvider& provider_;
  std::shared_ptr<sharing::storage::KeyValueStorage> storage_;
  std::shared_ptr<securestorage::SwappableSecretStore> secrets_;
  std::shared_ptr<sharing::storage::SwappableSharingPreferences> preferences_;
  std::optional<SecretBytes> rootKey_;
};

}  // namespace vostrelle::linked
