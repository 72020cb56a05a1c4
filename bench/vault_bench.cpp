// The vault's lane store: reopening a vault of 10,000 envelopes across 10 lanes, paired with a
// baseline that reads, Base64-decodes and Cascade-opens the same files in the same run
// (ratio = reopen time / baseline time; target: at most 1.5), and appending one envelope to that
// vault, which writes the same two files whatever the lane's length (counter "files_written").
// Each runs on a memory file system and on the build's disk, where fsync has its real cost.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "kiv/cascade.h"
#include "linked/native_file_storage.h"
#include "paired_timing.h"
#include "sharing/storage/sealed/sealed_lane_store.h"
#include "sharing/storage/test_support.h"

namespace {

using namespace vostrelle;
using sharing::storage::KeyValueStorage;
using sharing::storage::sealed::SealedLaneStore;
using sharing::storage::sealed::SealedStore;

constexpr int kLanes = 10;
constexpr int kPerLane = 1000;

// Counts the files written through it.
class CountingStorage final : public KeyValueStorage {
 public:
  explicit CountingStorage(std::shared_ptr<KeyValueStorage> inner) : inner_(std::move(inner)) {}
  std::size_t writes = 0;
  std::optional<std::string> get(const std::string& key) const override { return inner_->get(key); }
  bool remove(const std::string& key) override { return inner_->remove(key); }
  bool set(const std::string& key, const std::string& value) override {
    ++writes;
    return inner_->set(key, value);
  }
  void setChecked(const std::string& key, const std::string& value) override {
    ++writes;
    inner_->setChecked(key, value);
  }

 private:
  std::shared_ptr<KeyValueStorage> inner_;
};

Bytes rootKey() {
  return Bytes(32, 0x42);
}

std::string laneName(int lane) {
  return "device-" + std::string(15, '0') + std::to_string(lane);
}

sharing::sync::LaneEnvelope envelope(int lane, int seq) {
  return sharing::sync::LaneEnvelope(3, kiv::suite::SuiteId::SUITE_1, "cal-1", laneName(lane), seq, 0,
                                     Bytes(200, 7));
}

// Where a vault lives: on a memory file system where there is one, where an fsync costs
// nothing, or on the disk the build is on, where it costs what it costs the user.
enum class Place { Memory, Disk };

std::string buildDisk() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// A vault of kLanes lanes of kPerLane envelopes, made once per place.
struct Vault {
  explicit Vault(Place place);
  sharing::storage::testing::VaultDirectory directory;
  std::shared_ptr<linked::NativeFileStorage> files;
  std::shared_ptr<SealedStore> store;
  std::vector<std::string> paths;
  std::vector<Bytes> aads;
};

Vault& vault(Place place) {
  static Vault memory(Place::Memory);
  if (place == Place::Memory) return memory;
  static Vault disk(Place::Disk);
  return disk;
}

Vault::Vault(Place place)
    : directory(place == Place::Memory ? sharing::storage::testing::VaultDirectory()
                                       : sharing::storage::testing::VaultDirectory(buildDisk())) {
  files = std::make_shared<linked::NativeFileStorage>(directory.path());
  store = std::make_shared<SealedStore>(kiv::provider(), rootKey(), files);
  if (place == Place::Disk) {
    // The same files, copied and made durable once: 10,000 synced writes would take minutes.
    const std::string from = vault(Place::Memory).directory.path();
    for (const auto& entry : std::filesystem::directory_iterator(from)) {
      std::filesystem::copy_file(entry.path(),
                                 std::filesystem::path(directory.path()) / entry.path().filename());
    }
    ::sync();
  }
  sharing::sync::LaneMarks index;
  for (int lane = 0; lane < kLanes; ++lane) {
    for (int seq = 0; seq < kPerLane; ++seq) {
      const std::string record = SealedLaneStore::entryName(laneName(lane), seq);
      if (place == Place::Memory) store->putChecked(record, envelope(lane, seq).serialise());
      paths.push_back(files->fileFor(store->keyFor(record)));
      aads.push_back(store->aad(record));
    }
    index.put(laneName(lane), kPerLane);
  }
  if (place == Place::Memory) store->putChecked("lane-index", SealedLaneStore::encodeIndex(index));
}

void BM_ReopenVaultOf10000Envelopes(benchmark::State& state, Place place) {
  Vault& v = vault(place);
  const Bytes key = rootKey();
  std::size_t opened = 0;
  vostrelle::bench::paired(
      state,
      [&] {
        auto lanes = SealedLaneStore::load("cal-1", v.store);
        benchmark::DoNotOptimize(lanes->nextSeq(laneName(0)));
      },
      [&] {
        for (std::size_t i = 0; i < v.paths.size(); ++i) {
          const auto text = readFileIfExists(v.paths[i]);
          const Bytes plain =
              kiv::Cascade::open(kiv::provider(), key, decodeBase64(asText(*text)), v.aads[i]);
          opened += plain.size();
        }
      });
  benchmark::DoNotOptimize(opened);
}
BENCHMARK_CAPTURE(BM_ReopenVaultOf10000Envelopes, memory, Place::Memory)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_ReopenVaultOf10000Envelopes, disk, Place::Disk)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_AppendOneEnvelopeTo10000(benchmark::State& state, Place place) {
  Vault& v = vault(place);
  auto counting = std::make_shared<CountingStorage>(v.files);
  auto store = std::make_shared<SealedStore>(kiv::provider(), rootKey(), counting);
  auto lanes = SealedLaneStore::load("cal-1", store);
  int seq = lanes->nextSeq(laneName(0));
  for (auto _ : state) lanes->append(envelope(0, seq++));
  state.counters["files_written"] =
      static_cast<double>(counting->writes) / static_cast<double>(state.iterations());
  state.counters["lane_length"] = seq;
}
BENCHMARK_CAPTURE(BM_AppendOneEnvelopeTo10000, memory, Place::Memory)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_AppendOneEnvelopeTo10000, disk, Place::Disk)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Storing one large record as the notes tree is stored after each pass (about 4.5 MB at 30,000
// notes): handed over whole (pieces=0) or as the 64 KiB pieces the tree holds it in (pieces=1),
// sealed, encoded and written as it comes; on a memory file system (disk=0), where the seal and
// the encoding are what counts, and on the build's disk (disk=1). The floor, in the same loop:
// replacing a file with a text of the stored size, with the same syncs and rename
// (ratio = store / floor).
void BM_StoreLargeRecord(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const bool inPieces = state.range(1) == 1;
  sharing::storage::testing::VaultDirectory directory =
      state.range(2) == 1 ? sharing::storage::testing::VaultDirectory(buildDisk())
                          : sharing::storage::testing::VaultDirectory();
  auto files = std::make_shared<linked::NativeFileStorage>(directory.path());
  const SealedStore store(kiv::provider(), rootKey(), files);
  std::string plain;
  plain.reserve(size);
  for (int i = 0; plain.size() < size; ++i)
    plain += R"({"f":"note )" + std::to_string(i) + R"(","t":"text"},)";
  plain.resize(size);
  std::vector<ByteView> pieces;
  for (std::size_t at = 0; at < size; at += 64 * 1024)
    pieces.push_back(asBytes(plain).subspan(at, std::min<std::size_t>(64 * 1024, size - at)));
  const std::string floorText((size + kiv::Cascade::kOverhead + 2) / 3 * 4, 'A');
  const std::string floorPath = directory.path() + "/floor";
  vostrelle::bench::paired(
      state,
      [&] {
        const bool stored = inPieces ? store.putPieces("notes", pieces) : store.put("notes", asBytes(plain));
        if (!stored) state.SkipWithError("the record was not written");
      },
      [&] { replaceFileAtomically(floorPath, asBytes(floorText), 0600); });
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_StoreLargeRecord)
    ->ArgsProduct({{4'500'000, 16'000'000}, {0, 1}, {0, 1}})
    ->ArgNames({"bytes", "pieces", "disk"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace
