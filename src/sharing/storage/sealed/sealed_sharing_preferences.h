// `SealedSharingPreferences`: the sharing preferences kept in the vault, one sealed record per
// property (Bytes as they are, texts as UTF-8, the Boolean as "true" or "false"). Nothing is held
// in memory: every read goes to the vault, so what the desktop application writes is seen by the
// next read. A missing or unreadable record reads as absent (false for the Boolean); malformed
// UTF-8 in a text reads with U+FFFD in its place. Writing an absent value removes the record.
// A write the vault did not take throws StateError, so that no caller goes on as if it had.
#pragma once

#include <memory>

#include "sharing/storage/sealed/sealed_store.h"
#include "sharing/storage/sharing_preferences.h"

namespace vostrelle::sharing::storage::sealed {

class SealedSharingPreferences final : public SharingPreferences {
 public:
  explicit SealedSharingPreferences(std::shared_ptr<const SealedStore> store) : store_(std::move(store)) {}

  std::optional<Bytes> bytes(BytesKey key) const override;
  void setBytes(BytesKey key, const std::optional<Bytes>& value) override;
  std::optional<std::string> text(TextKey key) const override;
  void setText(TextKey key, const std::optional<std::string>& value) override;
  bool syncServerChosenExplicitly() const override;
  void setSyncServerChosenExplicitly(bool value) override;
  bool unreadable(BytesKey key) const override;

 private:
  void write(std::string_view record, const std::optional<ByteView>& value);

  std::shared_ptr<const SealedStore> store_;
};

}  // namespace vostrelle::sharing::storage::sealed
