#include "linked/client_vault.h"

#include <cassert>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/utf8.h"

namespace vostrelle::linked {

using sharing::storage::sealed::SealedStore;

namespace {

class VaultNotesBlob final : public notes::NotesBlob {
 public:
  explicit VaultNotesBlob(ClientVault& vault) : vault_(vault) {}

  std::optional<std::string> read() override {
    if (!vault_.hasRootKey()) return std::nullopt;
    const auto bytes = vault_.sealedStore()->get(std::string(ClientVault::kNotesRecord));
    if (!bytes) return std::nullopt;
    return decodeUtf8Lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }

  void writePieces(std::span<const std::string_view> pieces) override {
    if (!vault_.hasRootKey()) return;
    // Each piece is well-formed UTF-8 on its own (as `NotesBlob::writePieces` asks), so the
    // text is too: sealed and written as the pieces are, without reading it again.
    std::vector<ByteView> bytes;
    bytes.reserve(pieces.size());
    for (const auto piece : pieces) {
      assert(isWellFormedUtf8(piece));
      bytes.push_back(asBytes(piece));
    }
    // A lost write is logged by the storage, as for `write`.
    (void)vault_.sealedStore()->putPieces(std::string(ClientVault::kNotesRecord), bytes);
  }

  void write(const std::string& text) override {
    if (!vault_.hasRootKey()) return;
    // A lost write is logged by the storage; the tree stays in memory and the next change saves
    // it whole again.
    const auto store = vault_.sealedStore();
    const std::string key(ClientVault::kNotesRecord);
    // The text is nearly always well-formed already; only one that is not is copied.
    if (isWellFormedUtf8(text)) {
      (void)store->put(key, asBytes(text));
    } else {
      (void)store->put(key, asBytes(decodeUtf8Lossy(text)));
    }
  }

 private:
  ClientVault& vault_;
};

}  // namespace

ClientVault::ClientVault(const kiv::CryptoProvider& provider,
                         std::shared_ptr<sharing::storage::KeyValueStorage> storage,
                         std::shared_ptr<securestorage::SwappableSecretStore> secrets,
                         std::shared_ptr<sharing::storage::SwappableSharingPreferences> preferences)
    : provider_(provider),
      storage_(std::move(storage)),
      secrets_(std::move(secrets)),
      preferences_(std::move(preferences)) {}

void ClientVault::close() {
  rootKey_.reset();
  secrets_->setBacking(std::make_shared<securestorage::InMemorySecretStore>());
  preferences_->setBacking(std::make_shared<sharing::storage::InMemorySharingPreferences>());
}

std::shared_ptr<const SealedStore> ClientVault::sealedStore() const {
  if (!rootKey_) throw StateError("The vault is locked");
  return std::make_shared<const SealedStore>(provider_, *rootKey_, storage_);
}

std::shared_ptr<notes::NotesBlob> ClientVault::notesBlob() {
  return std::make_shared<VaultNotesBlob>(*this);
}

}  // namespace vostrelle::linked
