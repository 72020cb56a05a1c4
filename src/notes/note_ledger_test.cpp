#include "notes/note_ledger.h"

#include <gtest/gtest.h>

#include "notes/notes_layout.h"
#include "notes/notes_test_support.h"
#include "notes/persisted_notes_tree.h"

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

using Changes = std::vector<std::pair<std::string, std::optional<NoteVersion>>>;

// A ledger held by one pass at a time, as the daemon holds it: each `pass` makes its changes and
// flushes; the document then holds exactly the whole ledger formatted afresh, and every entry
// reads back as last set.
struct LedgerPasses : LedgerFixture {
  std::map<std::string, NoteVersion> expected;
  void pass(const Changes& changes, const std::string& what = {}) {
    FolderNoteLedger ledger(folder, "cal.json");
    for (const auto& [id, v] : changes) {
      ledger.set(id, v);
      if (v) {
        expected[id] = *v;
      } else {
        expected.erase(id);
      }
    }
    ledger.flush();
    EXPECT_EQ(text("cal.json"), FolderNoteLedger::format(expected)) << what;
    for (const auto& [id, v] : expected) EXPECT_EQ(ledger.entry(id), v) << what << " " << id;
    EXPECT_EQ(ledger.entry("note:e:none.md"), std::nullopt) << what;
  }
};

TEST(FolderNoteLedger, SetMarksOnlyRealChangesAndFlushWritesTheObjectForm) {
  LedgerFixture f;
  FolderNoteLedger ledger(f.folder, "cal.json");
  NoteVersion v{kHex, "text"};
  ledger.set("note:e:a.md", std::nullopt);
  ledger.flush();
  EXPECT_EQ(f.text("cal.json"), std::nullopt);
  ledger.set("note:e:a.md", v);
  ledger.set("note:e:b.md", NoteVersion{kHex, std::nullopt, "mf", "mt"});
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

// An entry's made-from means what it says, as the desktop application reads it: none at all, made
// from no version (the empty text), or made from a version. Each reads as itself and is written
// back as it was, also when another entry's change makes a flush format it afresh.
TEST(FolderNoteLedger, AMadeFromOfNoVersionStaysApartFromNone) {
  struct Row {
    const char* what;
    std::string member;  // the stored value
    NoteVersion read;
  };
  NoteVersion none{kHex, "t"};
  NoteVersion fromNoVersion{kHex, "t"};
  fromNoVersion.baseNamed = true;
  NoteVersion fromNoVersionWithText{kHex, "t", "", "base"};
  fromNoVersionWithText.baseNamed = true;
  const std::string other(64, 'b');
  const std::vector<Row> rows = {
      {"absent", R"({"f":")" + kHex + R"(","t":"t"})", none},
      {"no version", R"({"f":")" + kHex + R"(","t":"t","mf":""})", fromNoVersion},
      {"no version with its text", R"({"f":")" + kHex + R"(","t":"t","mf":"","mt":"base"})",
       fromNoVersionWithText},
      {"a fingerprint", R"({"f":")" + kHex + R"(","t":"t","mf":")" + other + R"(","mt":"base"})",
       NoteVersion{kHex, "t", other, "base"}},
  };
  for (const auto& row : rows) {
    LedgerFixture f;
    const std::string stored = R"({"note:e:a.md":)" + row.member + "}";
    f.put("cal.json", stored);
    EXPECT_EQ(FolderNoteLedger::parse(stored).at("note:e:a.md"), row.read) << row.what;
    EXPECT_EQ(FolderNoteLedger::format(FolderNoteLedger::parse(stored)), stored) << row.what;
    FolderNoteLedger ledger(f.folder, "cal.json");
    EXPECT_EQ(ledger.entry("note:e:a.md"), row.read) << row.what;
    ledger.set("note:e:b.md", NoteVersion{kHex, "b"});
    ledger.flush();
    EXPECT_EQ(f.text("cal.json"),
              R"({"note:e:a.md":)" + row.member + R"(,"note:e:b.md":{"f":")" + kHex + R"(","t":"b"}})")
        << row.what;
    // Set anew as read, it is no change; set as the other kind, it is one.
    FolderNoteLedger again(f.folder, "cal.json");
    again.set("note:e:a.md", row.read);
    again.flush();
    EXPECT_EQ(FolderNoteLedger(f.folder, "cal.json").entry("note:e:a.md"), row.read) << row.what;
  }
  LedgerFixture f;
  FolderNoteLedger ledger(f.folder, "cal.json");
  ledger.set("note:e:a.md", fromNoVersion);
  ledger.flush();
  ledger.set("note:e:a.md", none);
  ledger.flush();
  EXPECT_EQ(f.text("cal.json"), R"({"note:e:a.md":{"f":")" + kHex + R"(","t":"t"}})");
}

// Each flush writes exactly the whole ledger formatted afresh, though only the entries that
// changed are formatted again: across ledgers of later passes, entries changed, changed back,
// added and removed, and the document replaced by hand in between.
TEST(FolderNoteLedger, AFlushFormatsOnlyChangedEntriesYetWritesTheWholeLedger) {
  LedgerPasses f;
  auto version = [](const std::string& text) { return NoteVersion{kHex, text}; };
  f.pass({{"note:e:a.md", version("a \"1\"")},
          {"note:e:b.md", version("b é")},
          {"note:e:\"c\".md", version("c")}});
  f.pass({{"note:e:b.md", version("b 2")}});
  f.pass({{"note:e:b.md", version("b é")}, {"note:e:0.md", version("first")}});
  f.pass({{"note:e:a.md", std::nullopt}, {"note:e:z.md", NoteVersion{kHex, std::nullopt, "mf", "mt"}}});
  f.put("cal.json", R"({"note:e:b.md":{"f":")" + kHex + R"(","t":"by hand"}})");
  f.expected = {{"note:e:b.md", version("by hand")}};
  f.pass({{"note:e:y.md", version("y")}});
  // The same text again in a buffer of its own reads as that text.
  f.put("cal.json", *f.text("cal.json"));
  f.pass({{"note:e:y.md", version("y 2")}});
}

// Many passes of a few changes each over a ledger of many entries (first, last and middle ones
// changed, added and removed; an entry added and removed again in one pass; a second ledger
// holding the same entries while one changes them): every flush writes exactly the whole
// ledger, and every entry reads back as last set.
TEST(FolderNoteLedger, ManyPassesOfFewChangesKeepTheWholeLedgerExact) {
  LedgerFixture f;
  std::map<std::string, NoteVersion> expected;
  std::uint32_t seed = 7;
  auto next = [&seed](std::uint32_t below) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % below;
  };
  auto idOf = [](std::uint32_t n) { return "note:e:" + std::to_string(n) + ".md"; };
  std::unique_ptr<FolderNoteLedger> bystander;
  for (int pass = 0; pass < 60; ++pass) {
    FolderNoteLedger ledger(f.folder, "cal.json");
    if (pass % 7 == 3) {
      bystander = std::make_unique<FolderNoteLedger>(f.folder, "cal.json");
      (void)bystander->find(idOf(0));
    }
    const std::uint32_t changes = pass < 2 ? 30 : next(6);
    for (std::uint32_t c = 0; c < changes; ++c) {
      const std::uint32_t which = next(5);
      // Often the first or the last of the ids in use, else any.
      const std::uint32_t n = which == 0 ? 0 : which == 1 ? 39 : next(40);
      std::optional<NoteVersion> v;
      if (next(4) != 0) v = NoteVersion{kHex, "text " + std::to_string(pass) + "/" + std::to_string(c)};
      ledger.set(idOf(n), v);
      if (next(6) == 0) {  // added or changed, then taken back out in the same pass
        ledger.set(idOf(n), std::nullopt);
        v.reset();
      }
      if (v) {
        expected[idOf(n)] = *v;
      } else {
        expected.erase(idOf(n));
      }
      EXPECT_EQ(ledger.entry(idOf(n)), v);
    }
    EXPECT_EQ(ledger.holdsAny(), !expected.empty());
    ledger.flush();
    if (changes > 0) {
      EXPECT_EQ(f.text("cal.json"), FolderNoteLedger::format(expected)) << pass;
    }
    for (std::uint32_t n = 0; n < 40; ++n) {
      const auto it = expected.find(idOf(n));
      EXPECT_EQ(ledger.entry(idOf(n)), it == expected.end() ? std::nullopt : std::optional(it->second))
          << pass;
    }
  }
}

// A ledger kept in a saved tree, as the daemon keeps it, over passes of a few changes each
// (first, last and middle entries changed, added and removed): every save writes byte for byte
// the tree encoded whole, though the flush tells the tree what it kept of the text before and
// the tree compares no text again.
TEST(FolderNoteLedger, SavesOfTheTreeItIsKeptInWriteTheWholeTree) {
  auto blob = std::make_shared<testing::InMemoryBlob>();
  PersistedNotesTree tree(
      blob, [] { return std::int64_t{5}; }, [](const std::string&) {});
  const auto root = tree.root();
  const LedgerFolder folder = [root]() -> std::shared_ptr<NotesFolder> {
    return root->makeFolder("Ledgers");
  };
  const auto whole = [&] {
    std::vector<PersistedNotesTree::Entry> entries;
    for (const auto& [path, document] : documentsBelow(*root, ""))
      entries.push_back({path, document->read(), document->modifiedAtEpochMillis()});
    return PersistedNotesTree::encode(entries);
  };
  std::uint32_t seed = 11;
  auto next = [&seed](std::uint32_t below) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % below;
  };
  for (int pass = 0; pass < 50; ++pass) {
    FolderNoteLedger ledger(folder, "cal.json");
    const std::uint32_t changes = pass == 0 ? 30 : 1 + next(4);
    for (std::uint32_t c = 0; c < changes; ++c) {
      const std::uint32_t which = next(4);
      const std::uint32_t n = which == 0 ? 0 : which == 1 ? 29 : next(30);
      std::optional<NoteVersion> v;
      // Texts of up to a few kilobytes: the tree's text runs to several escaped pieces.
      if (next(5) != 0)
        v = NoteVersion{
            kHex, std::string(next(3000), 'x') + "\"é\" " + std::to_string(pass) + "/" + std::to_string(c)};
      ledger.set("note:e:" + std::to_string(n) + ".md", v);
    }
    ledger.flush();
    ASSERT_EQ(blob->text, whole()) << pass;
  }
  EXPECT_TRUE(blob->piecesWellFormed);
}

// A ledger held by one pass at a time, as the daemon holds it, brings its entries up to date
// where they stand: every kind of change, each in passes of its own and repeated until the
// bytes its old texts took outweigh the live ones, writes byte for byte what formatting the whole
// ledger afresh writes, and every entry reads back as last set, also once the next pass reads
// the document.
TEST(FolderNoteLedger, EveryKindOfChangeWritesWhatTheWholeLedgerFormats) {
  const std::string other(64, 'b');
  NoteVersion fromNoVersion{other, "from none"};
  fromNoVersion.baseNamed = true;
  struct Row {
    const char* what;
    Changes changes;
  };
  const std::vector<Row> rows = {
      {"a text changed", {{"note:e:m.md", NoteVersion{kHex, "changed \"m\"\n"}}}},
      {"a longer text", {{"note:e:m.md", NoteVersion{kHex, std::string(300, 'x')}}}},
      {"a text dropped", {{"note:e:m.md", NoteVersion{kHex, std::nullopt}}}},
      {"made from a version", {{"note:e:m.md", NoteVersion{other, "merged", other, "base é"}}}},
      {"made from no version", {{"note:e:m.md", fromNoVersion}}},
      {"a fingerprint of another form", {{"note:e:m.md", NoteVersion{"plain text", "plain text"}}}},
      {"the first and the last changed",
       {{"note:e:0.md", NoteVersion{kHex, "0"}}, {"note:e:z.md", NoteVersion{kHex, "z"}}}},
      {"one added before all", {{"note:e:!.md", NoteVersion{kHex, "new first"}}}},
      {"one added in the middle", {{"note:e:n.md", NoteVersion{kHex, "new"}}}},
      {"one added after all", {{"note:e:zz.md", NoteVersion{kHex, "new last"}}}},
      {"one removed", {{"note:e:n.md", std::nullopt}}},
      {"one added and one removed",
       {{"note:e:n.md", NoteVersion{kHex, "again"}}, {"note:e:!.md", std::nullopt}}},
      {"a change set back",
       {{"note:e:m.md", NoteVersion{kHex, "a"}}, {"note:e:m.md", NoteVersion{kHex, "m"}}}},
  };
  LedgerPasses f;
  Changes first;
  for (const char* id : {"note:e:0.md", "note:e:a.md", "note:e:m.md", "note:e:y.md", "note:e:z.md"})
    first.emplace_back(id, NoteVersion{kHex, id});
  f.pass(first, "the first pass");
  for (int round = 0; round < 4; ++round) {
    for (const auto& row : rows) f.pass(row.changes, std::string(row.what) + " " + std::to_string(round));
  }
  FolderNoteLedger reread(f.folder, "cal.json");
  for (const auto& [id, v] : f.expected) EXPECT_EQ(reread.entry(id), v) << id;
}

// Ledgers of two trees (two vaults in one process) used in turn, with documents of equal and
// of different texts: each pass reads and writes its own tree's entries, and a flush copies the
// unchanged members out of its own document's text.
TEST(FolderNoteLedger, LedgersOfTwoTreesInTurnKeepTheirOwnEntries) {
  LedgerFixture trees[2];
  std::map<std::string, NoteVersion> expected[2];
  auto version = [](const std::string& text) { return NoteVersion{kHex, text}; };
  auto pass = [&](int tree, const std::string& id, const std::optional<NoteVersion>& v) {
    FolderNoteLedger ledger(trees[tree].folder, "cal.json");
    for (const auto& [known, held] : expected[tree]) EXPECT_EQ(ledger.entry(known), held) << known;
    ledger.set(id, v);
    if (v) {
      expected[tree][id] = *v;
    } else {
      expected[tree].erase(id);
    }
    ledger.flush();
    EXPECT_EQ(trees[tree].text("cal.json"), FolderNoteLedger::format(expected[tree])) << tree;
  };
  for (int round = 0; round < 3; ++round) {
    for (int tree = 0; tree < 2; ++tree) {
      // The same ids in both, with the same texts in the first round and different ones later.
      const std::string text =
          round == 0 ? "same" : "tree " + std::to_string(tree) + " " + std::to_string(round);
      pass(tree, "note:e:a.md", version(text));
      pass(tree, "note:e:" + std::to_string(round) + ".md", version("longer text, " + text));
    }
  }
  pass(0, "note:e:a.md", std::nullopt);
  pass(1, "note:e:1.md", std::nullopt);
  for (int tree = 0; tree < 2; ++tree) {
    FolderNoteLedger ledger(trees[tree].folder, "cal.json");
    for (const auto& [id, v] : expected[tree]) EXPECT_EQ(ledger.entry(id), v) << tree << id;
    EXPECT_EQ(ledger.entry(tree == 0 ? "note:e:a.md" : "note:e:1.md"), std::nullopt);
  }
}

// Entries asked for in order, out of order, and after changes are those last set.
TEST(FolderNoteLedger, FindGivesTheEntryLastSetInAnyOrder) {
  LedgerFixture f;
  FolderNoteLedger ledger(f.folder, "cal.json");
  auto version = [](const std::string& text) { return NoteVersion{kHex, text}; };
  for (const char* id : {"note:e:a.md", "note:e:b.md", "note:e:c.md", "note:e:d.md"})
    ledger.set(id, version(id));
  ledger.flush();
  FolderNoteLedger again(f.folder, "cal.json");
  for (const char* id : {"note:e:a.md", "note:e:b.md", "note:e:d.md", "note:e:c.md", "note:e:a.md"})
    EXPECT_EQ(again.entry(id), version(id)) << id;
  EXPECT_EQ(again.entry("note:e:b.md"), version("note:e:b.md"));
  again.set("note:e:c.md", std::nullopt);
  EXPECT_EQ(again.entry("note:e:c.md"), std::nullopt);
  EXPECT_EQ(again.entry("note:e:d.md"), version("note:e:d.md"));
  EXPECT_EQ(again.entry("note:e:a.md"), version("note:e:a.md"));
  again.set("note:e:b.md", version("changed"));
  EXPECT_EQ(again.entry("note:e:b.md"), version("changed"));
  again.flush();
  EXPECT_EQ(again.entry("note:e:a.md"), version("note:e:a.md"));
  EXPECT_EQ(again.entry("note:e:b.md"), version("changed"));
  EXPECT_EQ(again.entry("note:e:c.md"), std::nullopt);
  EXPECT_EQ(again.entry("note:e:d.md"), version("note:e:d.md"));
}

// A fingerprint check is remembered with the entry it was made on and for the function that
// made it: another function, a copy, a changed entry or an entry read afresh is checked again.
TEST(FolderNoteLedger, ARememberedFingerprintCheckHoldsOnlyForItsFunctionAndEntry) {
  LedgerFixture f;
  int calls = 0;
  const NoteFingerprint counted = [&](const std::string& text) {
    ++calls;
    return "fp:" + text;
  };
  const NoteFingerprint other = [&](const std::string& text) {
    ++calls;
    return "other:" + text;
  };
  constexpr std::uint64_t kCounted = 0xC0FFEE01, kOther = 0xC0FFEE02;
  const std::string id = "note:e:checked.md";
  auto holds = [&](FolderNoteLedger& ledger, std::uint64_t by, const NoteFingerprint& fingerprint) {
    const auto* found = ledger.find(id);
    return found && ledger.fingerprintHolds(*found, by, fingerprint);
  };
  auto version = [](const std::string& fingerprint) { return NoteVersion{fingerprint, "a"}; };
  {
    FolderNoteLedger first(f.folder, "checked.json");
    first.set(id, version("fp:a"));
    first.flush();
    EXPECT_TRUE(holds(first, kCounted, counted));
    EXPECT_EQ(calls, 1);
  }
  FolderNoteLedger later(f.folder, "checked.json");  // holds the entries the first one wrote
  EXPECT_TRUE(holds(later, kCounted, counted));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(holds(later, kOther, other));
  EXPECT_TRUE(holds(later, kCounted, counted));
  EXPECT_EQ(calls, 2);
  const NoteVersion copy = *later.find(id);
  EXPECT_TRUE(later.fingerprintHolds(copy, kCounted, counted));
  EXPECT_EQ(calls, 3);

  later.set(id, version("fp:b"));
  EXPECT_FALSE(holds(later, kCounted, counted));
  later.flush();
  FolderNoteLedger next(f.folder, "checked.json");
  EXPECT_FALSE(holds(next, kCounted, counted));
  next.set(id, version("fp:a"));
  EXPECT_TRUE(holds(next, kCounted, counted));
  EXPECT_EQ(calls, 6);

  f.put("checked.json", R"({"note:e:checked.md":{"f":"fp:a","t":"a"}})");
  FolderNoteLedger reread(f.folder, "checked.json");
  EXPECT_TRUE(holds(reread, kCounted, counted));
  EXPECT_TRUE(holds(reread, kCounted, counted));
  EXPECT_EQ(calls, 7);
}

// Entries of every shape, their fingerprints held as 32 bytes or as they are, read back as the
// versions they were made from, into versions of any earlier content, and are found by id.
// Versions of every form an entry takes, by id: fingerprints of 64 lowercase hexadecimal
// digits and of other forms, with and without a text and what it was made from.
std::map<std::string, NoteVersion> versionsOfEveryForm() {
  std::string digits;
  for (int i = 0; i < 4; ++i) digits += "0123456789abcdef";
  std::string upper = digits;
  upper[10] = 'A';
  const std::vector<std::string> fingerprints = {
      kHex,
      digits,
      std::string(64, '0'),
      std::string(64, 'f'),
      upper,             // uppercase stays text
      digits.substr(1),  // 63 digits
      digits + "0",      // 65 digits
      digits.substr(0, 63) + "g",
      digits.substr(0, 62) + " 0",
      "",
      "A note's text, held in the fingerprint field\n",
  };
  std::vector<NoteVersion> versions;
  for (const auto& fingerprint : fingerprints) {
    versions.push_back({fingerprint, "text of " + fingerprint});
    versions.push_back({fingerprint, std::nullopt});
  }
  versions.push_back({kHex, ""});
  versions.push_back({kHex, "text", digits, "made from"});
  versions.push_back({upper, "text", digits, std::nullopt});
  versions.push_back({digits, std::nullopt, "", ""});
  std::map<std::string, NoteVersion> byId;
  for (std::size_t i = 0; i < versions.size(); ++i) byId["note:e:" + std::to_string(i) + ".md"] = versions[i];
  return byId;
}

TEST(FolderNoteLedger, HeldEntriesReadBackAsTheVersionsTheyWereMadeFrom) {
  const auto byId = versionsOfEveryForm();
  FolderNoteLedger::EntriesBuilder builder;
  std::size_t bytes = 0;
  for (const auto& [id, version] : byId) bytes += FolderNoteLedger::EntriesBuilder::poolBytes(id, version);
  builder.reserve(byId.size(), bytes);
  for (const auto& [id, version] : byId) builder.add(id, version);
  const auto entries = builder.take({});
  EXPECT_EQ(entries.pool.size(), bytes);
  // Copied entry by entry into other entries, they read the same.
  FolderNoteLedger::EntriesBuilder again;
  again.reserve(entries.size(), entries.pool.size());
  for (std::size_t i = 0; i < entries.size(); ++i) again.add(entries, i);
  const auto copied = again.take({});
  for (const auto* held : {&entries, &copied}) {
    ASSERT_EQ(held->size(), byId.size());
    NoteVersion into{"x", "y", "z", "w"};
    for (const auto& [id, version] : byId) {
      const std::size_t index = held->indexOf(id);
      ASSERT_LT(index, held->size()) << id;
      EXPECT_EQ(held->version(index), version) << id;
      held->copyTo(index, into);
      EXPECT_EQ(into, version) << id;
    }
    EXPECT_EQ(held->indexOf("note:e:none.md"), held->size());
  }
}

// Entries set read back as they were set, before a flush (each over an entry held or none) and
// after it, and the document holds them as they were set.
TEST(FolderNoteLedger, EntriesSetReadBackAsTheVersionsTheyWereSetTo) {
  const auto byId = versionsOfEveryForm();
  LedgerFixture f;
  {
    FolderNoteLedger first(f.folder, "cal.json");
    for (const auto& [id, version] : byId)
      if (id.size() % 2 == 0) first.set(id, NoteVersion{kHex, "before"});
    first.flush();
  }
  FolderNoteLedger ledger(f.folder, "cal.json");
  for (const auto& [id, version] : byId) ledger.set(id, version);
  for (int round = 0; round < 2; ++round) {
    // Both ways round, so that each is found right after another one set.
    for (const auto& [id, version] : byId) EXPECT_EQ(ledger.entry(id), version) << id;
    for (auto at = byId.rbegin(); at != byId.rend(); ++at) {
      const NoteVersion* found = ledger.find(at->first);
      ASSERT_NE(found, nullptr) << at->first;
      EXPECT_EQ(*found, at->second) << at->first;
    }
    EXPECT_TRUE(ledger.holdsAny());
    ledger.flush();
  }
  EXPECT_EQ(f.text("cal.json"), FolderNoteLedger::format(byId));
  FolderNoteLedger again(f.folder, "cal.json");
  for (const auto& [id, version] : byId) EXPECT_EQ(again.entry(id), version) << id;
}

TEST(FolderNoteLedger, ReadingDocuments) {
  struct Case {
    std::string document;
    std::map<std::string, NoteVersion> entries;
  };
  const std::vector<Case> cases = {
      {" \n\n ", {}},
      {"not json", {}},
      {"[]", {}},
      {R"({"a":{"f":"x"},"b":[]})", {}},  // one bad member empties all
      {R"({"a":{"f":"x"},"b":{"t":"no f"}})", {}},
      {R"({"a":{"f":"x"},"b":{"f":1}})", {}},
      {R"({"a":{"f":"x","unknown":1}})", {{"a", {"x", std::nullopt}}}},
      // Text-form entries keep their text beside the fingerprint field.
      {R"({"a":"some text","b":null,"c":12,"d":true})",
       {{"a", {"some text", "some text"}},
        {"b", {"null", "null"}},
        {"c", {"12", "12"}},
        {"d", {"true", "true"}}}},
      {R"({"a":")" + kHex + R"("})", {{"a", {kHex, kHex}}}},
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
  using Keys = std::set<std::string, files::NameLess>;
  struct Case {
    std::string document;
    Keys keys;
  };
  const std::string unquotable = "\"e:x\\\x92\x8e\xdd\xf6";
  const std::vector<Case> cases = {
      {" e:a.md \r\n\r\n\te\re:b.md\n\"bad json\n", {" e:a.md ", "\te", "e:b.md", "\"bad json"}},
      // A line that opens with a quote but is no JSON, nor UTF-8, is a key as it stands, and is
      // written back as it stands, since it cannot be quoted.
      {"e:a.md\n" + unquotable + "\r\n", {"e:a.md", unquotable}},
      // Blank keys, read from quoted lines, are written quoted, or they would read back as nothing.
      {"\"\"\n\" \\t\"\ne:a.md", {"", " \t", "e:a.md"}},
  };
  for (const auto& c : cases) {
    const auto keys = FolderNotePrivacy::parse(c.document);
    EXPECT_EQ(keys, c.keys) << c.document;
    EXPECT_EQ(FolderNotePrivacy::parse(FolderNotePrivacy::format(keys)), keys) << c.document;
  }
  EXPECT_EQ(FolderNotePrivacy::format({}), "");
}

TEST(OwnDevicesAudience, GoesToCoDevices) {
  EXPECT_TRUE(OwnDevicesAudience::instance()->toCoDevice());
}

}  // namespace
}  // namespace vostrelle::notes
