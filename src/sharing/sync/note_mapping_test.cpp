#include "sharing/sync/note_mapping.h"

#include <gtest/gtest.h>

#include "sharing/sync/mapping_test_support.h"

namespace vostrelle::sharing::sync {
namespace {

using namespace testing;

TEST(NoteMapping, ParsesRecordIds) {
  struct Case {
    const char* id;
    std::optional<NoteAddress> expected;
  };
  const Case cases[] = {
      {"note:evt-1:Description.md", NoteAddress{"evt-1", "Description.md"}},
      {"note:evt-1:a:b/c.md", NoteAddress{"evt-1", "a:b/c.md"}},
      {"note:e::", NoteAddress{"e", ":"}},
      // Addresses are data here: a path is taken exactly as written, whatever it names.
      {"note:e:../../outside.md", NoteAddress{"e", "../../outside.md"}},
      {"note:e:/abs/path.md", NoteAddress{"e", "/abs/path.md"}},
      {"note:e: spaced .md", NoteAddress{"e", " spaced .md"}},
      {"note:", std::nullopt},
      {"note:evt-1", std::nullopt},
      {"note::Description.md", std::nullopt},
      {"note:evt-1:", std::nullopt},
      {"Note:evt-1:Description.md", std::nullopt},
      {"NOTE:evt-1:Description.md", std::nullopt},
      {"device:evt-1:Description.md", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NoteMapping::address(c.id), c.expected) << c.id;
}

TEST(NoteMapping, RecordIdIsTheInverseExceptForAColonInTheEventId) {
  for (const NoteAddress& a : {NoteAddress{"evt-1", "Description.md"}, NoteAddress{"e", "a:b/../c.md"}}) {
    const std::string id = NoteMapping::recordId(a);
    EXPECT_EQ(NoteMapping::address(id), a) << id;
  }
  EXPECT_EQ(NoteMapping::recordId({"evt-1", "Description.md"}), "note:evt-1:Description.md");
  EXPECT_EQ(NoteMapping::address(NoteMapping::recordId({"a:b", "c.md"})), (NoteAddress{"a", "b:c.md"}));
}

TEST(NoteMapping, RebuildsNotesFromRecords) {
  const std::string id = "note:evt-1:Description.md";
  const NoteAddress address{"evt-1", "Description.md"};
  // Any function stands for the note fingerprint: the version carries what it gives.
  const auto fingerprint = [](const std::string& text) { return "fp:" + text; };
  struct Case {
    const char* name;
    SharedRecord record;
    std::optional<SyncedNote> expected;
  };
  const Case cases[] = {
      {"every field",
       record(id, {{SharedField::NOTE_BODY, text("body")},
                   {SharedField::NOTE_BASE, text("fp")},
                   {SharedField::NOTE_PRIVATE, flag(true)},
                   {SharedField::NOTE_AUTHOR, text("phone")}}),
       SyncedNote{address, {"fp:body", "body", "fp"}, true, "phone"}},
      {"empty body, nothing else", record(id, {{SharedField::NOTE_BODY, text("")}}),
       SyncedNote{address, {"fp:", ""}, false, std::nullopt}},
      {"fields of other kinds read as absent",
       record(id, {{SharedField::NOTE_BODY, text("b")},
                   {SharedField::NOTE_BASE, number(1)},
                   {SharedField::NOTE_PRIVATE, text("true")},
                   {SharedField::NOTE_AUTHOR, flag(true)}}),
       SyncedNote{address, {"fp:b", "b"}, false, std::nullopt}},
      {"the address comes from the id alone",
       record(id, {{SharedField::NOTE_BODY, text("b")},
                   {SharedField::RELATION, text("BASE")},
                   {SharedField::PARENT_ID, text("other")},
                   {SharedField::NOTE_PATH, text("Other.md")}}),
       SyncedNote{address, {"fp:b", "b"}, false, std::nullopt}},
      {"body of another kind", record(id, {{SharedField::NOTE_BODY, number(3)}}), std::nullopt},
      {"flag body", record(id, {{SharedField::NOTE_BODY, flag(false)}}), std::nullopt},
      {"cleared body", record(id, {{SharedField::NOTE_BODY, std::nullopt}}), std::nullopt},
      {"no body", record(id, {{SharedField::NOTE_BASE, text("fp")}}), std::nullopt},
      {"not a note id", record("evt-1", {{SharedField::NOTE_BODY, text("b")}}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoteMapping::rebuild(c.record, fingerprint), c.expected) << c.name;
    EXPECT_EQ(NoteMapping::version(c.record, fingerprint),
              c.expected ? std::optional(c.expected->version) : std::nullopt)
        << c.name;
  }

  // The tombstone is the caller's business: a deleted record still holds its note.
  const SharedRecord live = record(id, {{SharedField::NOTE_BODY, text("b")}});
  const SharedRecord deleted(id, live.fields(), SharedStamp{9, "a"});
  ASSERT_TRUE(deleted.isDeleted());
  EXPECT_EQ(NoteMapping::rebuild(deleted, fingerprint),
            (SyncedNote{address, {"fp:b", "b"}, false, std::nullopt}));
}

}  // namespace
}  // namespace vostrelle::sharing::sync
