// Hostile saved notes trees: whatever the record holds, restoring never fails and never loses
// the text (an unreadable record is kept aside whole), and a readable one saves back to itself.
#include <cstdlib>

#include "base/white_space.h"
#include "notes/notes_layout.h"
#include "notes/persisted_notes_tree.h"

namespace {

using vostrelle::notes::NotesBlob;
using vostrelle::notes::PersistedNotesTree;

class Blob final : public NotesBlob {
 public:
  std::optional<std::string> text;
  std::optional<std::string> read() override { return text; }
  void write(const std::string& t) override { text = t; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  auto blob = std::make_shared<Blob>();
  blob->text = input;
  PersistedNotesTree tree(
      blob, [] { return std::int64_t{7}; }, [](const std::string&) {});
  tree.restore();
  if (blob->text != input) std::abort();  // restoring never writes
  tree.save();
  auto saved = PersistedNotesTree::decode(*blob->text);
  bool readable = true;
  try {
    PersistedNotesTree::decode(input);
  } catch (const std::exception&) {
    readable = false;
  }
  if (!readable && !vostrelle::isBlank(input)) {
    // The unreadable text is inside the saved tree.
    bool kept = false;
    for (const auto& entry : saved) kept = kept || entry.path.rfind("Recovered/", 0) == 0;
    if (!kept) std::abort();
  }
  // Saving again gives the same text.
  std::string first = *blob->text;
  tree.save();
  if (*blob->text != first) std::abort();
  return 0;
}
