// A rewrite of a lane in a vault of real files, run by a child process that is killed with
// SIGKILL at one write after another. Whatever write the kill lands on, the desktop application,
// which reads the lanes by the index and the bases alone, finds the lane as it was, as rewritten,
// or the part the two share, never a mix. It then appends to the lane by the vault's index, and
// the vault opens with the lane as one of those, whole, with what was appended after it, no
// leftover read as the lane, and the rewrite's tail offered where the lane no longer holds it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "linked/native_file_storage.h"
#include "sharing/storage/sealed/sealed_lane_store.h"
#include "sharing/storage/test_support.h"

namespace vostrelle::linked {
namespace {

using sharing::storage::sealed::SealedLaneStore;
using sharing::storage::sealed::SealedStore;
using sharing::storage::testing::FaultyStorage;
using sharing::storage::testing::MemoryStorage;
using sharing::storage::testing::readLanesAsTheApplication;
using sharing::storage::testing::VaultDirectory;
using sharing::storage::testing::vaultStore;
using sharing::sync::LaneBase;
using sharing::sync::LaneEnvelope;

LaneEnvelope envelope(std::int32_t seq, std::uint8_t mark) {
  return LaneEnvelope(3, kiv::suite::SuiteId::SUITE_1, "cal-1", "A", seq, 0,
                      Bytes{static_cast<std::uint8_t>(seq), mark});
}
constexpr std::uint8_t kHeld = 0x00, kOther = 0xff, kLeftover = 0xee, kApplication = 0xaa;

std::vector<LaneEnvelope> others(std::int32_t from, std::int32_t to) {
  std::vector<LaneEnvelope> tail;
  for (std::int32_t seq = from; seq < to; ++seq) tail.push_back(envelope(seq, kOther));
  return tail;
}

struct Loaded {
  std::optional<LaneBase> base;
  std::vector<Bytes> lane;
  friend bool operator==(const Loaded&, const Loaded&) = default;
};

Loaded loadedOf(const SealedLaneStore& lanes) {
  Loaded out{lanes.baseOf("A"), {}};
  lanes.forEachHeld("A", [&](const LaneEnvelope& e) { out.lane.push_back(e.serialise()); });
  return out;
}

Loaded readByTheApplication(const SealedStore& vault) {
  const auto lanes = readLanesAsTheApplication(vault, "cal-1");
  const auto a = lanes.find("A");
  if (a == lanes.end()) return {};
  return {a->second.base, a->second.envelopes};
}

// The part two copies of the lane share: on one base, the entries before they part; on two, none.
Loaded sharedPart(const Loaded& copy, const Loaded& other) {
  std::size_t k = 0;
  if (copy.base == other.base) {
    while (k < copy.lane.size() && k < other.lane.size() && copy.lane[k] == other.lane[k]) ++k;
  }
  return {copy.base, {copy.lane.begin(), copy.lane.begin() + static_cast<std::ptrdiff_t>(k)}};
}

const std::string kHead(64, 'a');

struct Rewrite {
  const char* name;
  std::optional<LaneBase> base;
  std::int32_t end;
  std::function<void(SealedLaneStore&)> rewrite;
};

// Lane A as the rewrite finds it, over an earlier history's entries under its names below and
// above it.
void fill(SealedLaneStore& lanes, const Rewrite& r) {
  if (r.base) lanes.startAt("A", *r.base);
  for (std::int32_t seq = r.base ? r.base->count : 0; seq < r.end; ++seq) lanes.append(envelope(seq, kHeld));
  lanes.append(LaneEnvelope(3, kiv::suite::SuiteId::SUITE_1, "cal-1", "B", 0, 0, Bytes{1}));
}

void putLeftovers(const SealedStore& vault, const SealedLaneStore& lanes) {
  for (std::int32_t seq = 0; seq < 10; ++seq) {
    if (!lanes.envelopeAt("A", seq)) {
      ASSERT_TRUE(vault.put(SealedLaneStore::entryName("A", seq), envelope(seq, kLeftover).serialise()));
    }
  }
}

// How the child process ended: killed at the write it was to be killed at, or through with
// every write of the rewrite.
enum class Ended { Killed, Finished };

Ended rewriteInAChild(const std::string& directory, const Rewrite& r, std::size_t killAt) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto storage = std::make_shared<FaultyStorage>(std::make_shared<NativeFileStorage>(directory));
    auto lanes = SealedLaneStore::load("cal-1", vaultStore(storage));
    storage->failAt = killAt;
    storage->kill = true;
    try {
      r.rewrite(*lanes);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return Ended::Killed;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the rewrite failed in the child";
  return Ended::Finished;
}

TEST(LaneRewriteKilled, AtAnyWriteTheLaneLoadsAsItWasOrAsRewrittenWithWhatWasAppendedSince) {
  const Rewrite rewrites[] = {
      {"a replacement that ends sooner", std::nullopt, 6,
       [](SealedLaneStore& l) { l.replaceFrom("A", 2, others(2, 3)); }},
      {"a replacement that ends later", std::nullopt, 4,
       [](SealedLaneStore& l) { l.replaceFrom("A", 2, others(2, 5)); }},
      {"a replacement of the same length", LaneBase{1, kHead}, 4,
       [](SealedLaneStore& l) { l.replaceFrom("A", 1, others(1, 4)); }},
      {"a cut", std::nullopt, 6, [](SealedLaneStore& l) { l.replaceFrom("A", 2, {}); }},
      {"a truncation", LaneBase{4, kHead}, 8, [](SealedLaneStore& l) { l.truncate("A"); }},
      {"a compaction", std::nullopt, 6,
       [](SealedLaneStore& l) {
         l.compactTo({{"A", LaneBase{3, kHead}}});
       }},
      {"a start", std::nullopt, 0,
       [](SealedLaneStore& l) {
         l.startAt("A", LaneBase{3, kHead});
       }},
  };
  for (const Rewrite& r : rewrites) {
    bool finished = false;
    std::size_t kills = 0;
    for (std::size_t killAt = 1; !finished; ++killAt) {
      SCOPED_TRACE(std::string(r.name) + ", killed at write " + std::to_string(killAt));
      ASSERT_LT(killAt, 100u);
      Loaded before, after;
      {
        auto lanes = SealedLaneStore::load("cal-1", vaultStore(std::make_shared<MemoryStorage>()));
        fill(*lanes, r);
        before = loadedOf(*lanes);
        r.rewrite(*lanes);
        after = loadedOf(*lanes);
      }
      VaultDirectory directory;
      const std::shared_ptr<SealedStore> disk =
          vaultStore(std::make_shared<NativeFileStorage>(directory.path()));
      {
        auto lanes = SealedLaneStore::load("cal-1", disk);
        fill(*lanes, r);
        putLeftovers(*disk, *lanes);
      }
      finished = rewriteInAChild(directory.path(), r, killAt) == Ended::Finished;
      kills += finished ? 0 : 1;
      const Loaded cutBefore = sharedPart(before, after), cutAfter = sharedPart(after, before);
      auto oneOf = [&](const Loaded& lane) {
        return lane == before || lane == after || lane == cutBefore || lane == cutAfter;
      };
      EXPECT_TRUE(oneOf(readByTheApplication(*disk)))
          << "the application reads the lane neither as it was nor as rewritten";

      // The application appends two envelopes by the index, as it finds it.
      auto index = SealedLaneStore::decodeIndex(*disk->get(std::string(SealedLaneStore::kIndexRecord)));
      ASSERT_TRUE(index);
      // At the lane's next seq: the index's mark, or its base's count where that lies above it.
      const std::int32_t* mark = index->find("A");
      const auto bases = disk->get(std::string(SealedLaneStore::kBasesRecord));
      const auto decoded = bases ? SealedLaneStore::decodeBases(*bases) : std::nullopt;
      const LaneBase* base = decoded ? decoded->find("A") : nullptr;
      const std::int32_t first = std::max(mark ? *mark : 0, base && mark ? base->count : 0);
      for (std::int32_t seq = first; seq < first + 2; ++seq) {
        ASSERT_TRUE(disk->put(SealedLaneStore::entryName("A", seq), envelope(seq, kApplication).serialise()));
        index->put("A", seq + 1);
        ASSERT_TRUE(
            disk->put(std::string(SealedLaneStore::kIndexRecord), SealedLaneStore::encodeIndex(*index)));
      }

      auto reopened = SealedLaneStore::load("cal-1", disk);
      ASSERT_EQ(reopened->nextSeq("A"), first + 2);
      for (std::int32_t seq = first; seq < first + 2; ++seq) {
        const auto held = reopened->envelopeAt("A", seq);
        EXPECT_TRUE(held && held->serialise() == envelope(seq, kApplication).serialise()) << seq;
      }
      Loaded below = loadedOf(*reopened);
      below.lane.resize(below.lane.size() - 2);
      EXPECT_TRUE(oneOf(below)) << "below what was appended, the lane is neither as it was nor as rewritten";
      if (finished) {
        EXPECT_EQ(below, after);
      }
      // Left at the part the copies share, the lane has the rewrite's tail offered.
      if (!(below == before) && !(below == after)) {
        std::vector<Bytes> offered;
        for (const LaneEnvelope& e : reopened->droppedCopy()) offered.push_back(e.serialise());
        EXPECT_EQ(offered,
                  std::vector<Bytes>(after.lane.begin() + static_cast<std::ptrdiff_t>(cutAfter.lane.size()),
                                     after.lane.end()));
      }
      EXPECT_EQ(readByTheApplication(*disk), loadedOf(*reopened));
      reopened->forgetDroppedCopy();
      EXPECT_EQ(loadedOf(*SealedLaneStore::load("cal-1", disk)), loadedOf(*reopened));
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(kills, 0u) << r.name;
  }
}

}  // namespace
}  // namespace vostrelle::linked
