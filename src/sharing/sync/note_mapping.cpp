#include "sharing/sync/note_mapping.h"

#include "sharing/sync/models/hashing.h"
#include "sharing/sync/record_values.h"

namespace vostrelle::sharing::sync {

using models::hashAll;

std::size_t NoteAddress::hash() const {
  return hashAll(eventId, path);
}

std::size_t SyncedNote::hash() const {
  return hashAll(address, version, isPrivate, author);
}

std::string NoteMapping::recordId(const NoteAddress& address) {
  std::string id;
  id.reserve(recordIdPrefix.size() + address.eventId.size() + 1 + address.path.size());
  id += recordIdPrefix;
  id += address.eventId;
  id += ':';
  id += address.path;
  return id;
}

std::optional<std::pair<std::string_view, std::string_view>> NoteMapping::addressIn(
    std::string_view recordId) {
  if (!recordId.starts_with(recordIdPrefix)) return std::nullopt;
  std::string_view rest = recordId.substr(recordIdPrefix.size());
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) return std::nullopt;
  return std::pair{rest.substr(0, colon), rest.substr(colon + 1)};
}

std::optional<NoteAddress> NoteMapping::address(std::string_view recordId) {
  auto parts = addressIn(recordId);
  if (!parts) return std::nullopt;
  return NoteAddress{std::string(parts->first), std::string(parts->second)};
}

std::optional<models::NoteVersion> NoteMapping::version(const SharedRecord& record,
                                                        const Fingerprint& fingerprint) {
  if (!addressIn(record.id())) return std::nullopt;
  const std::string* body = textOf(record, SharedField::NOTE_BODY);
  if (body == nullptr) return std::nullopt;
  const std::string* base = textOf(record, SharedField::NOTE_BASE);
  return models::NoteVersion{fingerprint(*body), *body, base ? *base : std::string()};
}

std::optional<SyncedNote> NoteMapping::rebuild(const SharedRecord& record, const Fingerprint& fingerprint) {
  auto version = NoteMapping::version(record, fingerprint);
  if (!version) return std::nullopt;
  const auto* isPrivate = valueOf<SharedValue::Flag>(record, SharedField::NOTE_PRIVATE);
  return SyncedNote{*address(record.id()), std::move(*version), isPrivate != nullptr && isPrivate->value,
                    optionalTextOf(record, SharedField::NOTE_AUTHOR)};
}

}  // namespace vostrelle::sharing::sync
