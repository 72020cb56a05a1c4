// `KeyValueStorage`: the text records of the vault, by text key. The store knows nothing of
// sealing: it keeps and returns text unchanged. Reads never fail (a missing or damaged record
// reads as absent); a write that did not reach the disk is never passed off as done: `set`
// answers false, `setChecked` throws.
//
// Implementations hold no lock; callers serialise their use.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vostrelle::sharing::storage {

class KeyValueStorage {
 public:
  virtual ~KeyValueStorage() = default;

  // The text stored under `key`, or nothing for a missing, unreadable or damaged record.
  virtual std::optional<std::string> get(const std::string& key) const = 0;
  // True when no record remains under `key` (it was removed, or there was none); a failure is
  // logged and answered false.
  virtual bool remove(const std::string& key) = 0;
  // True when the text is stored; a failure is logged and answered false.
  [[nodiscard]] virtual bool set(const std::string& key, const std::string& value) = 0;
  // Stores the text or throws StateError "could not write " and the record's place.
  virtual void setChecked(const std::string& key, const std::string& value) = 0;
  // A text made piece by piece: `make` hands each piece, in order, to its argument.
  using TextPieces = std::function<void(const std::function<void(std::string_view)>& piece)>;
  // `set` of the text `make` hands out, for a text too large to be worth holding whole: a store
  // that can writes each piece as it comes. `make` may be run more than once (a write that
  // starts over) and hands out the same text each time; what it throws is answered false.
  [[nodiscard]] virtual bool setPieces(const std::string& key, const TextPieces& make) {
    std::string text;
    try {
      make([&](std::string_view piece) { text += piece; });
    } catch (...) {
      return false;
    }
    return set(key, text);
  }
  // `setChecked` whose durability may wait for the next `sync`: a reader sees the old text or
  // the new one, but a crash before that sync may leave the record missing or torn. For records
  // that nothing reads until a later write, made after the sync, names them.
  virtual void stage(const std::string& key, const std::string& value) { setChecked(key, value); }
  // Makes every staged record durable, or throws StateError when that cannot be made sure of.
  virtual void sync() {}
};

}  // namespace vostrelle::sharing::storage
