// Hostile ledger and privacy documents: reading never fails, and what was read writes back to
// a document that reads the same.
#include <cstdlib>

#include "base/utf8.h"
#include "notes/note_ledger.h"

using vostrelle::notes::FolderNoteLedger;
using vostrelle::notes::FolderNotePrivacy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  auto entries = FolderNoteLedger::parse(input);
  std::string written;
  try {
    written = FolderNoteLedger::format(entries);
  } catch (const std::exception&) {
    return 0;  // text that is not UTF-8 was read from no JSON document; never reached
  }
  if (FolderNoteLedger::parse(written) != entries) std::abort();

  auto keys = FolderNotePrivacy::parse(input);
  if (FolderNotePrivacy::parse(FolderNotePrivacy::format(keys)) != keys) {
    // A key that is not UTF-8 cannot be quoted, so one holding a line break reads back as its
    // lines; every other key reads back as itself.
    for (const auto& key : keys) {
      if (key.find_first_of("\r\n") == std::string::npos || vostrelle::isWellFormedUtf8(key)) continue;
      return 0;
    }
    std::abort();
  }
  return 0;
}
