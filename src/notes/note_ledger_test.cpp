#include "notes/note_ledger.h"

#include <gtest/gtest.h>

namespace vostrelle::notes {
namespace {

struct LedgerFixture {
  std::shared_ptr<MemoryNotesFolder> root = MemoryNotesFolder::make("root");
  LedgerFolder folder = [this] { return root->makeFolder("Ledgers"); };
  void put(const std::string& name, const std::string& text) { folder()->makeDocument(name)->write(text); }
  std::optional<std::string> text(const std::string& name) {
    auto document = folder()->document(name);
    return document ? std::optional(document->read()) : std::nullopt;
  }
};

const std::string kHex(64, 'a');

TEST(FolderNoteLedger, SetMarksOnlyRealChangesAndFlushWritesTheObjectForm) {
  LedgerFixture f;
  FolderNoteLedger ledger(f.folder, "cal.json");
  SyncedVersion v{kHex, "text", std::nullopt, std::nullopt};
  ledger.set("note:e:a.md", std::nullopt);
  ledger.flush();
  EXPECT_EQ(f.text("cal.json"), std::nullopt);
  ledger.set("note:e:a.md", v);
  ledger.set("note:e:b.md", SyncedVersion{kHex, std::nullopt, "mf", "mt"});
  ledger.flush();
  EXPECT_EQ(f.text("cal.json"), R"({"note:e:a.md":{"f":")" + kHex + R"(","t":"text"},"note:e:b.md":{"f":")" +
                                    kHex + R"(","mf":"mf","mt":"mt"}})");

  FolderNoteLedger again(f.folder, "cal.json");
  EXPECT_EQ(again.entry("note:e:a.md"), v);
  f.put("cal.json", "{}");
  again.set("note:e:a.md", v);  // equal to the loaded entry: no change, nothing written
  again.flush();
  EXPECT_EQ(f.text("cal.json"), "{}");
  again.set("note:e:a.md", std::nullopt);
  again.set("note:e:b.md", std::nullopt);
  again.flush();
  EXPECT_EQ(f.text("cal.json"), "{}");
}

TEST(FolderNoteLedger, ReadingDocuments) {
  struct Case {
    std::string document;
    std::map<std::string, SyncedVersion> entries;
  };
  const std::vector<Case> cases = {
      {" \n\n ", {}},
      {"not json", {}},
      {"[]", {}},
      {R"({"a":{"f":"x"},"b":[]})", {}},  // one bad member empties all
      {R"({"a":{"f":"x"},"b":{"t":"no f"}})", {}},
      {R"({"a":{"f":"x"},"b":{"f":1}})", {}},
      {R"({"a":{"f":"x","unknown":1}})", {{"a", {"x", std::nullopt, std::nullopt, std::nullopt}}}},
      // Text-form entries keep their text beside the fingerprint field.
      {R"({"a":"some text","b":null,"c":12,"d":true})",
       {{"a", {"some text", "some text", std::nullopt, std::nullopt}},
        {"b", {"null", "null", std::nullopt, std::nullopt}},
        {"c", {"12", "12", std::nullopt, std::nullopt}},
        {"d", {"true", "true", std::nullopt, std::nullopt}}}},
      {R"({"a":")" + kHex + R"("})", {{"a", {kHex, kHex, std::nullopt, std::nullopt}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(FolderNoteLedger::parse(c.document), c.entries) << c.document;
}

TEST(FolderNotePrivacy, KeysAreSortedAndReadBackAsThemselves) {
  LedgerFixture f;
  FolderNotePrivacy privacy(f.folder);
  privacy.setPrivate({"e", "b.md"}, true);
  privacy.setPrivate({"e", "a.md"}, true);
  EXPECT_EQ(f.text("private-notes.txt"), "e:a.md\ne:b.md");
  f.put("private-notes.txt", "changed by hand");
  privacy.setPrivate({"e", "a.md"}, true);  // already listed: nothing written
  privacy.setPrivate({"e", "z.md"}, false);
  EXPECT_EQ(f.text("private-notes.txt"), "changed by hand");

  // A key holding a line feed stays one key and does not read as the two keys around it.
  privacy.setPrivate({"e", "x.md\ne:a.md"}, true);
  privacy.setPrivate({"\"quoted", "q.md"}, true);
  FolderNotePrivacy reloaded(f.folder);
  EXPECT_TRUE(reloaded.isPrivate({"e", "x.md\ne:a.md"}));
  EXPECT_TRUE(reloaded.isPrivate({"e", "a.md"}));
  EXPECT_TRUE(reloaded.isPrivate({"\"quoted", "q.md"}));
  EXPECT_FALSE(reloaded.isPrivate({"e", "x.md"}));
  reloaded.setPrivate({"e", "a.md"}, false);
  FolderNotePrivacy third(f.folder);
  EXPECT_FALSE(third.isPrivate({"e", "a.md"}));
  EXPECT_TRUE(third.isPrivate({"e", "x.md\ne:a.md"}));
}

TEST(FolderNotePrivacy, HandWrittenDocuments) {
  auto keys = FolderNotePrivacy::parse(" e:a.md \r\n\r\n\te\re:b.md\n\"bad json\n");
  EXPECT_EQ(keys, (std::set<std::string, NotesNameLess>{" e:a.md ", "\te", "e:b.md", "\"bad json"}));
  EXPECT_EQ(FolderNotePrivacy::format({}), "");
}

TEST(OwnDevicesAudience, GoesToCoDevices) {
  EXPECT_TRUE(OwnDevicesAudience::instance()->toCoDevice());
}

}  // namespace
}  // namespace vostrelle::notes
