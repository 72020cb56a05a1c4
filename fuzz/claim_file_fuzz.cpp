// Hostile claim files and folder names: reading a claim never fails; every id reads back from
// the claim written for it; cleaned names are safe single names; occurrence names read back.
#include <cstdlib>

#include "base/utf8.h"
#include "notes/event_notes_store.h"
#include "notes/notes_layout.h"
#include "notes/vault_layout.h"

using namespace vostrelle::notes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  EventNotesStore::parseClaim(input);
  if (vostrelle::isWellFormedUtf8(input) &&
      EventNotesStore::parseClaim(EventNotesStore::claimText(input)) != input) {
    std::abort();
  }
  std::string name = NotesLayout::sanitise(input);
  if (name.size() > 120 || !vostrelle::isWellFormedUtf8(name)) std::abort();
  if (!name.empty() && !isSafeSegment(name)) std::abort();
  for (char c : name) {
    if (NotesLayout::isForbidden(c)) std::abort();
  }
  if (auto occurrence = VaultLayout::occurrenceOf(input)) {
    if (occurrence->end > occurrence->start) {
      auto again = VaultLayout::occurrenceOf(
          VaultLayout::occurrenceName(occurrence->start, occurrence->end, std::nullopt));
      if (!again || again->start != occurrence->start || again->end != occurrence->end) std::abort();
    }
  }
  isSafeNotePath(input);
  return 0;
}
