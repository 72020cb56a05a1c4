#include "sharing/sync/sync_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sharing/sync/mapping_test_support.h"

namespace vostrelle::sharing::sync {
namespace {

using testing::text;

SharedStamp stamp(std::int64_t counter, std::string device = "a") {
  return SharedStamp{counter, std::move(device)};
}

SyncOp edit(std::string id, SharedStamp s, FieldChanges changes) {
  return SyncOp{std::move(id), std::move(s), std::move(changes), false};
}
SyncOp removal(std::string id, SharedStamp s) {
  return SyncOp{std::move(id), std::move(s), {}, true};
}

// Fields put one by one past any room reserved, some replaced and some cleared, read back in
// the order first written with their last values; copies are equal and apart, and equality is
// that of maps.
TEST(RecordFields, HoldFieldsInTheOrderFirstWrittenAndCompareAsMaps) {
  auto field = [](int ordinal) { return SharedField(static_cast<SharedField::Entry>(ordinal)); };
  RecordFields fields;
  std::vector<std::pair<SharedField, StampedValue>> expected;
  for (int i = 0; i < 40; ++i) {
    const int ordinal = (i * 7) % 23;  // repeats from the 24th put on
    StampedValue value{i % 5 == 0 ? std::nullopt : std::optional(text("v" + std::to_string(i))), stamp(i)};
    fields.put(field(ordinal), value);
    const auto held = std::find_if(expected.begin(), expected.end(),
                                   [&](const auto& entry) { return entry.first == field(ordinal); });
    if (held == expected.end()) {
      expected.emplace_back(field(ordinal), value);
    } else {
      held->second = value;
    }
  }
  auto contents = [](const RecordFields& of) {
    std::vector<std::pair<SharedField, StampedValue>> out;
    for (const auto& [f, value] : of) out.emplace_back(f, value);
    return out;
  };
  EXPECT_EQ(contents(fields), expected);
  for (const auto& [f, value] : expected) {
    ASSERT_NE(fields.find(f), nullptr);
    EXPECT_EQ(*fields.find(f), value);
  }
  EXPECT_EQ(fields.find(field(40)), nullptr);

  RecordFields copy = fields;
  EXPECT_EQ(copy, fields);
  copy.put(field(0), StampedValue{text("changed"), stamp(99)});
  EXPECT_NE(copy, fields);
  EXPECT_EQ(contents(fields), expected);
  RecordFields moved = std::move(copy);
  EXPECT_EQ(moved.find(field(0))->value, text("changed"));
  copy = fields;
  EXPECT_EQ(contents(copy), expected);

  // The same entries in another order are equal; a cleared field is not an absent one.
  RecordFields reversed;
  reversed.reserve(expected.size());
  for (auto it = expected.rbegin(); it != expected.rend(); ++it) reversed.put(it->first, it->second);
  EXPECT_EQ(reversed, fields);
  RecordFields fewer;
  for (const auto& [f, value] : expected)
    if (value.value) fewer.put(f, value);
  EXPECT_NE(fewer, fields);
  EXPECT_EQ(RecordFields(), RecordFields());
  EXPECT_NE(RecordFields(), fields);
}

TEST(SyncState, EqualStampsKeepTheFirstWrite) {
  SyncState s = SyncState::empty()
                    .apply(edit("r", stamp(3), {{SharedField::TITLE, text("first")}}))
                    .apply(edit("r", stamp(3), {{SharedField::TITLE, text("second")}}));
  EXPECT_EQ(s.record("r")->get(SharedField::TITLE), text("first"));
  s = s.apply(edit("r", stamp(3, "b"), {{SharedField::TITLE, text("third")}}));
  EXPECT_EQ(s.record("r")->get(SharedField::TITLE), text("third"));
}

TEST(SyncState, ClearedFieldKeepsItsStamp) {
  SyncState s = SyncState::empty()
                    .apply(edit("r", stamp(1), {{SharedField::TITLE, text("t")}}))
                    .apply(edit("r", stamp(2), {{SharedField::TITLE, std::nullopt}}));
  const auto r = s.record("r");
  EXPECT_FALSE(r->get(SharedField::TITLE).has_value());
  ASSERT_NE(r->fields().find(SharedField::TITLE), nullptr);
  EXPECT_EQ(r->fields().find(SharedField::TITLE)->stamp, stamp(2));
  // A deletion at 1 is older than the cleared field's stamp: the record stays live.
  EXPECT_FALSE(s.apply(removal("r", stamp(1, "b"))).record("r") == nullptr);
  EXPECT_EQ(s.apply(removal("r", stamp(2))).record("r"), nullptr);
}

TEST(SyncState, DeletionOfAnUnseenIdLeavesATombstone) {
  SyncState s = SyncState::empty().apply(removal("gone", stamp(4)));
  EXPECT_EQ(s.record("gone"), nullptr);
  EXPECT_EQ(s.tombstonedIds(), std::vector<std::string>{"gone"});
  EXPECT_TRUE(s.records().empty());
  EXPECT_EQ(s.greatestCounter(), 4);
}

TEST(SyncState, NewerWriteRevivesTheWholeRecord) {
  SyncState s =
      SyncState::empty()
          .apply(edit("r", stamp(1), {{SharedField::TITLE, text("t")}, {SharedField::SLUG, text("s")}}))
          .apply(removal("r", stamp(5)));
  EXPECT_EQ(s.record("r"), nullptr);
  EXPECT_EQ(s.apply(edit("r", stamp(5), {{SharedField::SLUG, text("x")}})).record("r"), nullptr);
  const auto revivedByB = s.apply(edit("r", stamp(5, "b"), {{SharedField::SLUG, text("x")}})).record("r");
  ASSERT_NE(revivedByB, nullptr);
  const auto revived = s.apply(edit("r", stamp(6), {{SharedField::SLUG, text("y")}})).record("r");
  ASSERT_NE(revived, nullptr);
  EXPECT_EQ(revived->get(SharedField::TITLE), text("t"));
  EXPECT_EQ(revived->get(SharedField::SLUG), text("y"));
  // An older second deletion leaves the tombstone where it was.
  EXPECT_EQ(*s.apply(removal("r", stamp(2))).find("r")->deletedAt(), stamp(5));
}

TEST(SyncState, RelationNumberAndChildren) {
  SyncState s =
      SyncState::empty()
          .apply(edit("n1", stamp(1),
                      {{SharedField::RELATION, text("NOTE")},
                       {SharedField::PARENT_ID, text("e1")},
                       {SharedField::OCCURRENCE_LIMIT, SharedValue(SharedValue::Number{7})},
                       {SharedField::SLUG, text("12")}}))
          .apply(edit("n2", stamp(2),
                      {{SharedField::RELATION, text("Note")}, {SharedField::PARENT_ID, text("e1")}}))
          .apply(edit("n3", stamp(3), {{SharedField::RELATION, SharedValue(SharedValue::Number{1})}}))
          .apply(edit("n4", stamp(4),
                      {{SharedField::RELATION, text("NOTE")},
                       {SharedField::PARENT_ID, SharedValue(SharedValue::Ids{{"e1"}})}}))
          .apply(edit("n5", stamp(5),
                      {{SharedField::RELATION, text("NOTE")}, {SharedField::PARENT_ID, text("e1")}}))
          .apply(removal("n5", stamp(6)));
  EXPECT_EQ(s.record("n1")->relation(), SharedRelation::NOTE);
  EXPECT_EQ(s.record("n2")->relation(), SharedRelation::BASE);
  EXPECT_EQ(s.record("n3")->relation(), SharedRelation::BASE);
  EXPECT_EQ(s.record("n1")->number(SharedField::OCCURRENCE_LIMIT), 7);
  EXPECT_EQ(s.record("n1")->number(SharedField::SLUG), std::nullopt);
  EXPECT_EQ(s.record("n1")->number(SharedField::TITLE), std::nullopt);
  const auto kids = s.children("e1", SharedRelation::NOTE);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0]->id(), "n1");
  EXPECT_EQ(s.children("e1", SharedRelation::BASE).size(), 1u);  // n2
}

TEST(SyncState, MapOrderIsFirstEntry) {
  SyncState s = SyncState::empty();
  for (int i = 0; i < 100; ++i) s = s.apply(edit("r" + std::to_string(i), stamp(i + 1), {}));
  s = s.apply(edit("r5", stamp(500), {{SharedField::TITLE, text("again")}}));
  const auto live = s.records();
  ASSERT_EQ(live.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(live[static_cast<std::size_t>(i)]->id(), "r" + std::to_string(i));
}

TEST(SyncState, HandedOutStatesNeverChange) {
  const SyncState before = SyncState::empty().apply(edit("r", stamp(1), {{SharedField::TITLE, text("t")}}));
  const SyncState after = before.apply(edit("r", stamp(2), {{SharedField::TITLE, text("u")}}));
  EXPECT_EQ(before.record("r")->get(SharedField::TITLE), text("t"));
  EXPECT_EQ(after.record("r")->get(SharedField::TITLE), text("u"));

  // Reusing a dropped state's nodes never reaches into one handed out before.
  SyncState big = SyncState::empty();
  for (int i = 0; i < 3000; ++i) big = std::move(big).apply(edit("id" + std::to_string(i), stamp(i + 1), {}));
  const SyncState kept = big;
  for (int i = 0; i < 3000; i += 7) {
    big = std::move(big).apply(
        edit("id" + std::to_string(i), stamp(5000 + i), {{SharedField::TITLE, text("x")}}));
    big = std::move(big).apply(edit("new" + std::to_string(i), stamp(9000 + i), {}));
  }
  const SyncState folded = kept.applyAll({edit("id1", stamp(99999), {{SharedField::TITLE, text("y")}})});
  EXPECT_EQ(kept.size(), 3000u);
  EXPECT_EQ(big.size(), 3000u + 429u);
  bool untouched = true;
  kept.forEach(
      [&](const SharedRecord& r) { untouched = untouched && !r.get(SharedField::TITLE).has_value(); });
  EXPECT_TRUE(untouched);
  EXPECT_EQ(big.record("id7")->get(SharedField::TITLE), text("x"));
  EXPECT_EQ(folded.record("id1")->get(SharedField::TITLE), text("y"));
  EXPECT_EQ(kept.record("new7"), nullptr);
}

TEST(SyncState, MergedWith) {
  const SyncState ours = SyncState::empty().apply(edit("r", stamp(2), {{SharedField::TITLE, text("ours")}}));
  EXPECT_EQ(ours.mergedWith(SyncState::empty()), ours);
  const SyncState theirs = SyncState::empty()
                               .apply(edit("r", stamp(2), {{SharedField::TITLE, text("theirs")}}))
                               .apply(removal("x", stamp(9, "b")));
  const SyncState merged = ours.mergedWith(theirs);
  EXPECT_EQ(merged.record("r")->get(SharedField::TITLE), text("ours"));
  EXPECT_EQ(*merged.find("x")->deletedAt(), stamp(9, "b"));
  EXPECT_EQ(merged.greatestCounter(), 9);
}

TEST(SyncOp, BytesCarryEveryMember) {
  const SyncOp del = removal("r", stamp(3));
  EXPECT_EQ(asText(del.serialise()),
            R"({"recordId":"r","stamp":{"counter":3,"deviceId":"a"},"changes":{},"deleted":true})");
  const SyncOp cleared = edit("r", stamp(4), {{SharedField::TITLE, std::nullopt}});
  EXPECT_EQ(
      asText(cleared.serialise()),
      R"({"recordId":"r","stamp":{"counter":4,"deviceId":"a"},"changes":{"TITLE":null},"deleted":false})");
  EXPECT_EQ(SyncOp::deserialise(cleared.serialise()), cleared);
  const std::string extra =
      R"({"x":1,"recordId":"r","stamp":{"counter":3,"deviceId":"a"},"changes":{},"deleted":true})";
  EXPECT_EQ(SyncOp::deserialise(asBytes(extra)), del);
  EXPECT_THROW(SyncOp::deserialise(asBytes("{\"recordId\":1}")), ArgumentError);
  EXPECT_THROW(SyncOp::deserialise(asBytes("\xC1not json")), ArgumentError);
}

TEST(SyncOp, MalformedUtf8ReadsAsReplacement) {
  const std::string raw =
      std::string(R"({"recordId":"a)") + "\xFF\xE2\x82" + R"(","stamp":{"counter":1,"deviceId":"d"}})";
  EXPECT_EQ(SyncOp::deserialise(asBytes(raw)).recordId, "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

// --- properties, over random ops with fixed seeds ---

std::vector<SyncOp> randomOps(std::mt19937& rng, int count) {
  const std::vector<std::string> devices{"a", "b", "c"};
  const std::vector<SharedField> fields{SharedField::TITLE, SharedField::SLUG, SharedField::PARENT_ID,
                                        SharedField::RELATION};
  std::vector<SyncOp> ops;
  for (int i = 0; i < count; ++i) {
    // Distinct stamps: counter i, a random device.
    SharedStamp s{static_cast<std::int64_t>(rng() % 40), devices[rng() % 3]};
    s.counter = s.counter * 1000 + i;
    const std::string id = "r" + std::to_string(rng() % 8);
    if (rng() % 5 == 0) {
      ops.push_back(removal(id, s));
      continue;
    }
    FieldChanges changes;
    for (const SharedField f : fields) {
      const auto roll = rng() % 4;
      if (roll == 0) changes.put(f, text("v" + std::to_string(rng() % 5)));
      if (roll == 1) changes.put(f, std::nullopt);
    }
    ops.push_back(edit(id, s, std::move(changes)));
  }
  return ops;
}

TEST(SyncStateProperties, PermutationsFoldAlike) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    std::vector<SyncOp> ops = randomOps(rng, 60);
    const SyncState reference = SyncState::empty().applyAll(ops);
    for (int round = 0; round < 5; ++round) {
      std::shuffle(ops.begin(), ops.end(), rng);
      EXPECT_EQ(SyncState::empty().applyAll(ops), reference) << "seed " << seed;
    }
  }
}

TEST(SyncStateProperties, ApplyIsIdempotent) {
  std::mt19937 rng(7);
  const std::vector<SyncOp> ops = randomOps(rng, 200);
  SyncState s = SyncState::empty().applyAll(ops);
  for (const SyncOp& op : ops) EXPECT_EQ(s.apply(op), s);
  EXPECT_EQ(s.applyAll(ops), s);
}

TEST(SyncStateProperties, MergeEqualsFoldOfTheUnion) {
  for (unsigned seed = 100; seed < 120; ++seed) {
    std::mt19937 rng(seed);
    const std::vector<SyncOp> ops = randomOps(rng, 80);
    std::vector<SyncOp> left, right;
    for (const SyncOp& op : ops) {
      const auto side = rng() % 3;  // left only, right only, or both
      if (side != 1) left.push_back(op);
      if (side != 0) right.push_back(op);
    }
    const SyncState a = SyncState::empty().applyAll(left);
    const SyncState b = SyncState::empty().applyAll(right);
    const SyncState union_ = SyncState::empty().applyAll(ops);
    EXPECT_EQ(a.mergedWith(b), union_) << "seed " << seed;
    EXPECT_EQ(b.mergedWith(a), union_) << "seed " << seed;
    EXPECT_EQ(a.mergedWith(b).greatestCounter(), union_.greatestCounter());
  }
}

TEST(SyncStateProperties, LargeStatesStayConsistent) {
  // Enough ids to grow both tries several levels deep.
  SyncState s = SyncState::empty();
  for (int i = 0; i < 5000; ++i) {
    s = s.apply(
        edit("id-" + std::to_string(i), stamp(i + 1), {{SharedField::TITLE, text(std::to_string(i))}}));
  }
  ASSERT_EQ(s.size(), 5000u);
  for (int i = 0; i < 5000; i += 97) {
    EXPECT_EQ(s.record("id-" + std::to_string(i))->get(SharedField::TITLE), text(std::to_string(i)));
  }
  EXPECT_EQ(s.record("id-5000"), nullptr);
  int position = 0;
  bool ordered = true;
  s.forEach(
      [&](const SharedRecord& r) { ordered = ordered && r.id() == "id-" + std::to_string(position++); });
  EXPECT_TRUE(ordered);

  // One group that edits every id, some twice, and adds new ones: each lands on its own record.
  std::vector<SyncOp> group;
  for (int i = 0; i < 5000; ++i) {
    group.push_back(edit("id-" + std::to_string(i), stamp(10000 + i), {{SharedField::SLUG, text("g")}}));
    if (i % 3 == 0) group.push_back(edit("extra-" + std::to_string(i), stamp(20000 + i), {}));
    if (i % 5 == 0) {
      group.push_back(
          edit("id-" + std::to_string(i), stamp(30000 + i), {{SharedField::SLUG, text(std::to_string(i))}}));
    }
  }
  const SyncState grouped = s.applyAll(group);
  ASSERT_EQ(grouped.size(), 5000u + 1667u);
  bool landed = true;
  for (int i = 0; i < 5000; ++i) {
    const auto record = grouped.record("id-" + std::to_string(i));
    landed = landed && record && record->get(SharedField::TITLE) == text(std::to_string(i)) &&
             record->get(SharedField::SLUG) == text(i % 5 == 0 ? std::to_string(i) : "g") &&
             (grouped.record("extra-" + std::to_string(i)) != nullptr) == (i % 3 == 0);
  }
  EXPECT_TRUE(landed);
  EXPECT_EQ(s.record("id-0")->get(SharedField::SLUG), std::nullopt);
}

}  // namespace
}  // namespace vostrelle::sharing::sync
