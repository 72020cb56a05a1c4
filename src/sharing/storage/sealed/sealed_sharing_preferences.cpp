/*
 * Maps each preference to one sealed record and converts values on the way in and out. Every write
 * goes through write, so an absent value becomes a removal and a refused write becomes an
 * exception.
 */
#include "sharing/storage/sealed/sealed_sharing_preferences.h"

#include "base/errors.h"
#include "base/utf8.h"

namespace vostrelle::sharing::storage::sealed {

std::optional<Bytes> SealedSharingPreferences::bytes(BytesKey key) const {
  std::optional<SecretBytes> value = store_->get(std::string(recordOf(key)));
  if (!value) return std::nullopt;
  return exposeSecret(*value);
}

void SealedSharingPreferences::setBytes(BytesKey key, const std::optional<Bytes>& value) {
  write(recordOf(key), value ? std::optional<ByteView>(*value) : std::nullopt);
}

std::optional<std::string> SealedSharingPreferences::text(TextKey key) const {
  std::optional<SecretBytes> value = store_->get(std::string(recordOf(key)));
  if (!value) return std::nullopt;
  return decodeUtf8Lossy(asText(*value));
}

void SealedSharingPreferences::setText(TextKey key, const std::optional<std::string>& value) {
  if (!value) {
    write(recordOf(key), std::nullopt);
    return;
  }
  // Normalising before the write means the stored text is always valid UTF-8.
  const std::string utf8 = decodeUtf8Lossy(*value);
  write(recordOf(key), asBytes(utf8));
}

bool SealedSharingPreferences::syncServerChosenExplicitly() const {
  std::optional<SecretBytes> value = store_->get(std::string(kSyncServerChosenExplicitlyRecord));
  // Only the exact text "true" counts; "false", any other text, and a missing or unreadable record
  // all give false.
  return value && asText(*value) == "true";
}

void SealedSharingPreferences::setSyncServerChosenExplicitly(bool value) {
  write(kSyncServerChosenExplicitlyRecord, asBytes(value ? "true" : "false"));
}

bool SealedSharingPreferences::unreadable(BytesKey key) const {
  // Unlike bytes, which reads both as absent, this tells a record that fails to open apart from
  // one that is missing.
  return store_->read(std::string(recordOf(key))).state == SealedRead::State::Unreadable;
}

void SealedSharingPreferences::write(std::string_view record, const std::optional<ByteView>& value) {
  const std::string name(record);
  if (!value) {
    if (!store_->remove(name)) throw StateError("could not remove the preference " + name);
    return;
  }
  store_->putChecked(name, *value);
}

}  // namespace vostrelle::sharing::storage::sealed
