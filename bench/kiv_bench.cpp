// Protocol benchmarks. These machines are shared and noisy, so each benchmark times its
// subject and its baseline alternately in the same loop and reports the ratio of the two:
//   ratio = subject time / baseline time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "kiv/cascade.h"
#include "kiv/envelope/lane_envelope.h"
#include "kiv/membership/membership_log.h"
#include "kiv/membership/verified_prefixes.h"
#include "kiv/membership/wrapped_keys.h"
#include "kiv/test_support.h"
#include "paired_timing.h"

namespace {

using vostrelle::bench::paired;

using namespace vostrelle;
using namespace vostrelle::kiv;

const CryptoProvider& p() {
  return provider();
}

// Envelope open (parse, Cascade open) against its crypto floor: the two HKDF derivations and
// the two raw AEAD opens over the same blob. The second argument picks the reader: 0 parses a
// shared buffer in place, 1 parses a borrowed view and copies the ciphertext.
void BM_EnvelopeOpenVsCryptoFloor(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const bool copying = state.range(1) != 0;
  const envelope::EpochKeys keys({{0, SecretBytes(32, 7)}});
  const envelope::LaneEnvelope header(3, suite::SuiteId::SUITE_1, "calendar", "device-a", 12, 0, {});
  const Bytes aad = header.associatedData();
  const Bytes blob = Cascade::seal(p(), *keys.get(0), Bytes(size, 0x5A), aad);
  const auto wire = std::make_shared<const Bytes>(
      envelope::LaneEnvelope(3, suite::SuiteId::SUITE_1, "calendar", "device-a", 12, 0, blob).serialise());
  const SecretBytes master = *keys.get(0);
  const Bytes chachaInfo = ProtocolNamespace::defaultNamespace().label(kLabelLayerChaCha);
  const Bytes aesInfo = ProtocolNamespace::defaultNamespace().label(kLabelLayerAes);
  const ByteView view(blob);
  paired(
      state,
      [&] {
        const auto envelope = copying ? envelope::LaneEnvelope::deserialise(ByteView(*wire))
                                      : envelope::LaneEnvelope::deserialise(wire);
        benchmark::DoNotOptimize(envelope.openWithoutReplayProtection(p(), keys));
      },
      [&] {
        const SecretBytes chachaKey = p().hkdfSha256(master, std::nullopt, chachaInfo, 32);
        const SecretBytes aesKey = p().hkdfSha256(master, std::nullopt, aesInfo, 32);
        const Bytes inner = p().aes256GcmOpen(aesKey, view.subspan(12, 12), view.subspan(24), aad);
        benchmark::DoNotOptimize(p().chaCha20Poly1305Open(chachaKey, view.first(12), inner, aad));
      });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EnvelopeOpenVsCryptoFloor)
    ->ArgsProduct({{1024, 64 * 1024, 1024 * 1024}, {0, 1}})
    ->ArgNames({"bytes", "copying"})
    ->Unit(benchmark::kMicrosecond);

// Cascade seal against its crypto floor: the same work done directly, the two HKDF derivations
// of the layer keys, the two fresh nonces and the two raw AEAD seals.
void BM_CascadeSealVsRawSeals(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const Bytes plaintext(size, 0x33);
  const Bytes key(32, 9);
  const Bytes aad = toBytes("associated");
  const Bytes chachaInfo = ProtocolNamespace::defaultNamespace().label(kLabelLayerChaCha);
  const Bytes aesInfo = ProtocolNamespace::defaultNamespace().label(kLabelLayerAes);
  paired(
      state, [&] { benchmark::DoNotOptimize(Cascade::seal(p(), key, plaintext, aad)); },
      [&] {
        const SecretBytes chachaKey = p().hkdfSha256(key, std::nullopt, chachaInfo, 32);
        const SecretBytes aesKey = p().hkdfSha256(key, std::nullopt, aesInfo, 32);
        const SecretBytes chachaNonce = p().randomBytes(12);
        const SecretBytes aesNonce = p().randomBytes(12);
        const Bytes inner = p().chaCha20Poly1305Seal(chachaKey, chachaNonce, plaintext, aad);
        benchmark::DoNotOptimize(p().aes256GcmSeal(aesKey, aesNonce, inner, aad));
      });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_CascadeSealVsRawSeals)
    ->Arg(1024)
    ->Arg(64 * 1024)
    ->Arg(1024 * 1024)
    ->Unit(benchmark::kMicrosecond);

// A 100-entry log: the founder adds nine devices, then members rotate the key 90 times.
const membership::MembershipLog& hundredEntryLog() {
  static const membership::MembershipLog log = [] {
    std::vector<identity::DeviceKeys> devices;
    for (int i = 0; i < 10; ++i) devices.push_back(testing::makeDevice(p()));
    membership::MembershipLog built = testing::genesisLog(p(), devices[0]);
    for (int i = 1; i < 10; ++i) {
      built = built.append(p(), membership::MembershipOp::ADD, devices[i].identity(), std::nullopt,
                           devices[0].signingKeyPair());
    }
    for (int i = 0; i < 90; ++i)
      built = built.rotate(p(), Bytes(32, static_cast<std::uint8_t>(i)), devices[i % 10]);
    return built;
  }();
  return log;
}

// Strict walk of a 100-entry log: warm (the whole log remembered) against cold (cache empty).
void BM_StrictWalkWarmVsCold(benchmark::State& state) {
  const auto& log = hundredEntryLog();
  auto& cache = membership::VerifiedPrefixes::instance();
  paired(
      state,
      [&] {
        if (cache.remembered()->empty()) log.strictWalk(p());  // keep it warm
        benchmark::DoNotOptimize(log.strictWalk(p()));
      },
      [&] {
        cache.clear();
        benchmark::DoNotOptimize(log.strictWalk(p()));
      });
}
BENCHMARK(BM_StrictWalkWarmVsCold)->Unit(benchmark::kMillisecond);

// wrapFor with N recipients against N single-recipient wraps.
void BM_WrapForVsSingleWraps(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const identity::DeviceKeys model = testing::makeDevice(p());
  std::vector<identity::DeviceIdentity> recipients;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes signingKey = model.identity().signingKey();
    signingKey[0] = static_cast<std::uint8_t>(i);
    signingKey[1] = static_cast<std::uint8_t>(i >> 8);
    const auto& id = model.identity();
    recipients.emplace_back(id.suite(), signingKey, id.x25519Key(), id.kemKey(), id.bindingSignature());
  }
  const Bytes key(32, 4);
  const auto& suite = suite::Suite1::instance();
  paired(
      state, [&] { benchmark::DoNotOptimize(membership::WrappedKeys::wrapFor(p(), suite, recipients, key)); },
      [&] {
        for (const auto& r : recipients)
          benchmark::DoNotOptimize(membership::WrappedKeys::wrapFor(p(), suite, {r}, key));
      });
  state.counters["per_recipient_us"] = state.counters["subject_us"] / static_cast<double>(count);
}
BENCHMARK(BM_WrapForVsSingleWraps)->Arg(1)->Arg(64)->Arg(202)->Unit(benchmark::kMillisecond);

}  // namespace
