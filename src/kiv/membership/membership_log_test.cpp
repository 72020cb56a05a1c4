#include "kiv/membership/membership_log.h"

#include <gtest/gtest.h>

#include "base/coding.h"
#include "base/errors.h"
#include "base/hex.h"
#include "base/test_support.h"
#include "kiv/frame.h"
#include "kiv/membership/membership_payloads.h"
#include "kiv/test_support.h"

namespace vostrelle::kiv::membership {
namespace {

using identity::DeviceIdentity;
using suite::SuiteId;

DeviceIdentity fakeIdentity(std::uint8_t fill = 0x51, SuiteId suite = SuiteId::SUITE_1) {
  return DeviceIdentity(suite, Bytes(1984, fill), Bytes(32, 0x52), Bytes(1216, 0x53), Bytes(3373, 0x54));
}

// The serialised form of one entry, field by field, so that any field can be broken.
struct RawEntry {
  Bytes previousHash = Bytes(32, 0);
  int op = 1;
  Bytes subject = fakeIdentity().serialise();
  Bytes payload;
  int flag = 0;
  Bytes signerKey = Bytes(1984, 0x61);
  Bytes signature = Bytes(3373, 0x62);
  Bytes trailing;

  Bytes bytes() const {
    Bytes out = FrameWriter()
                    .putBytes(previousHash)
                    .putByte(op)
                    .putBytes(subject)
                    .putBytes(payload)
                    .putByte(flag)
                    .putBytes(signerKey)
                    .putBytes(signature)
                    .toByteArray();
    out.insert(out.end(), trailing.begin(), trailing.end());
    return out;
  }
};

Bytes logOf(std::initializer_list<Bytes> entries) {
  FrameWriter writer;
  for (const auto& e : entries) writer.putBytes(e);
  return writer.toByteArray();
}

std::string refusal(const Bytes& input,
                    const suite::SuiteResolver& resolver = suite::SuiteRegistry::instance()) {
  return test::errorMessageOf([&] { MembershipLog::deserialise(input, resolver); });
}

TEST(MembershipLogFormatTest, EmptyInputIsTheEmptyLog) {
  const MembershipLog log = MembershipLog::deserialise({});
  EXPECT_TRUE(log.entries().empty());
  EXPECT_FALSE(log.forkResolved());
  EXPECT_TRUE(MembershipLog().serialise().empty());
}

TEST(MembershipLogFormatTest, ReadsAndRewritesEntriesByteForByte) {
  RawEntry absent;
  RawEntry empty;
  empty.flag = 1;
  RawEntry withPayload;
  withPayload.op = 3;
  withPayload.payload = Bytes(100, 7);
  withPayload.flag = 1;
  const Bytes input = logOf({absent.bytes(), empty.bytes(), withPayload.bytes()});
  const MembershipLog log = MembershipLog::deserialise(input);
  ASSERT_EQ(log.entries().size(), 3u);
  EXPECT_FALSE(log.entries()[0].wrappedKeys().has_value());
  ASSERT_TRUE(log.entries()[1].wrappedKeys().has_value());
  EXPECT_TRUE(log.entries()[1].wrappedKeys()->empty());
  EXPECT_EQ(log.entries()[2].op(), MembershipOp::ROTATE);
  EXPECT_EQ(log.entries()[2].wrappedKeys(), Bytes(100, 7));
  EXPECT_EQ(log.serialise(), input);
}

TEST(MembershipLogFormatTest, AbsentAndEmptyPayloadsShareTheirSignedBytesOnly) {
  const auto& ns = ProtocolNamespace::defaultNamespace();
  const MembershipEntry absent(Bytes(32, 0), MembershipOp::REVOKE, fakeIdentity(), std::nullopt,
                               Bytes(1984, 1), Bytes(3373, 2));
  const MembershipEntry empty(Bytes(32, 0), MembershipOp::REVOKE, fakeIdentity(), Bytes{}, Bytes(1984, 1),
                              Bytes(3373, 2));
  EXPECT_EQ(absent.unsignedBytes(ns), empty.unsignedBytes(ns));
  EXPECT_EQ(absent.chainHash(provider(), ns), empty.chainHash(provider(), ns));
  EXPECT_NE(absent.serialise(), empty.serialise());
  const Bytes unsignedBytes = absent.unsignedBytes(ns);
  EXPECT_EQ(toHex(ByteView(unsignedBytes).first(4)), "00000017");
  EXPECT_EQ(asText(ByteView(unsignedBytes).subspan(4, 23)), "vostrelle/v2/membership");
}

TEST(MembershipLogFormatTest, RefusesMalformedEntriesWithTheirMessages) {
  const auto variant = [](auto change) {
    RawEntry e;
    change(e);
    return logOf({e.bytes()});
  };
  const struct {
    const char* name;
    Bytes input;
    std::string message;
  } cases[] = {
      {"31-byte previousHash", variant([](RawEntry& e) { e.previousHash.resize(31); }),
       "previousHash must be a SHA-256 hash"},
      {"33-byte previousHash", variant([](RawEntry& e) { e.previousHash.resize(33); }),
       "Frame field of 33 bytes exceeds the 32-byte limit"},
      {"op 0", variant([](RawEntry& e) { e.op = 0; }), "Unknown membership op: 0"},
      {"op 7", variant([](RawEntry& e) { e.op = 7; }), "Unknown membership op: 7"},
      {"op 255", variant([](RawEntry& e) { e.op = 255; }), "Unknown membership op: 255"},
      {"flag 0 with a payload", variant([](RawEntry& e) { e.payload = {1}; }),
       "Absent wrappedKeys must be empty"},
      {"flag 2", variant([](RawEntry& e) { e.flag = 2; }), "wrappedKeys flag must be 0 or 1"},
      {"1983-byte signer key", variant([](RawEntry& e) { e.signerKey.resize(1983); }),
       "Signer key has wrong size"},
      {"1985-byte signer key", variant([](RawEntry& e) { e.signerKey.resize(1985); }),
       "Frame field of 1985 bytes exceeds the 1984-byte limit"},
      {"3372-byte signature", variant([](RawEntry& e) { e.signature.resize(3372); }),
       "Signature has wrong size"},
      {"byte after the signature", variant([](RawEntry& e) { e.trailing = {0}; }),
       "Trailing bytes after the final field"},
      {"subject of unknown suite",
       variant([](RawEntry& e) { e.subject = fakeIdentity(1, SuiteId(2)).serialise(); }), "Unknown suite 2"},
      {"suite upgrade without payload", variant([](RawEntry& e) { e.op = 4; }),
       "Suite upgrade carries a malformed payload"},
      {"suite upgrade to suite 2", variant([](RawEntry& e) {
         e.op = 4;
         e.flag = 1;
         e.payload = SuiteUpgradePayload{{}, 1, SuiteId(1), SuiteId(2)}.serialise();
       }),
       "Unknown suite 2"},
      {"entry frame cut short", Bytes{0, 0, 0, 9, 1, 2}, "Frame underflow reading 9 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.input), c.message) << c.name;
}

TEST(MembershipLogFormatTest, AnUpgradeSwitchesTheSizesOfLaterEntries) {
  testing::TwoSuiteResolver twoSuites;
  RawEntry upgrade;
  upgrade.op = 4;
  upgrade.flag = 1;
  upgrade.payload = SuiteUpgradePayload{{}, 1, SuiteId(1), SuiteId(2)}.serialise();
  RawEntry after;
  after.subject = fakeIdentity(0x51, SuiteId(2)).serialise();
  const MembershipLog log =
      MembershipLog::deserialise(logOf({RawEntry{}.bytes(), upgrade.bytes(), after.bytes()}), twoSuites);
  EXPECT_EQ(log.entries().size(), 3u);
  EXPECT_EQ(log.currentEraSuite(twoSuites).id(), SuiteId(2));
  EXPECT_EQ(MembershipLog({log.entries()[0]}).currentEraSuite(twoSuites).id(), SuiteId(1));
  MembershipLog corrupt(
      {log.entries()[0], MembershipEntry(Bytes(32, 0), MembershipOp::SUITE_UPGRADE, fakeIdentity(), Bytes{1},
                                         Bytes(1984, 0), Bytes(3373, 0))});
  EXPECT_THROW(corrupt.currentEraSuite(twoSuites), ArgumentError);
}

TEST(MembershipLogFormatTest, EnforcesTheSizeLimitBeforeParsing) {
  // Five entries whose payloads fill exactly 4 MiB.
  const std::size_t baseEntry = RawEntry{}.bytes().size() + 4;
  std::vector<Bytes> entries;
  std::size_t total = 0;
  for (int i = 0; i < 5; ++i) {
    RawEntry e;
    e.flag = 1;
    e.payload.assign(i < 4 ? 1'000'000 : 4'194'304 - total - baseEntry, 0);
    entries.push_back(e.bytes());
    total += entries.back().size() + 4;
  }
  FrameWriter writer;
  for (const auto& e : entries) writer.putBytes(e);
  const Bytes exact = writer.toByteArray();
  ASSERT_EQ(exact.size(), 4'194'304u);
  EXPECT_EQ(MembershipLog::deserialise(exact).entries().size(), 5u);
  EXPECT_EQ(refusal(Bytes(4'194'305, 0xFF)),
            "Membership log of 4194305 bytes exceeds the 4194304-byte limit");
}

// A suite with one-byte keys and signatures, so that 10,000 entries fit within the size limit.
class TinySuite final : public suite::ProtocolSuite {
  struct Kem final : suite::SuiteKem {
    std::size_t ciphertextSize() const override { return 1; }
    std::size_t publicKeySize() const override { return 1; }
    SecretBytes decapsulate(const CryptoProvider&, ByteView, ByteView) const override { return {}; }
    KemEncapsulation encapsulate(const CryptoProvider&, ByteView) const override { return {}; }
    KeyPair generateKeyPair(const CryptoProvider&) const override { return {}; }
  };
  struct Signature final : suite::SuiteSignature {
    std::size_t publicKeySize() const override { return 1; }
    std::size_t signatureSize() const override { return 1; }
    KeyPair generateKeyPair(const CryptoProvider&) const override { return {}; }
    Bytes sign(const CryptoProvider&, ByteView, ByteView) const override { return {0}; }
    bool verify(const CryptoProvider&, ByteView, ByteView, ByteView) const override { return true; }
  };

 public:
  const suite::SuiteAead& aead() const override { return suite::Suite1::instance().aead(); }
  SuiteId id() const override { return SuiteId(9); }
  const suite::SuiteKem& kem() const override { return kem_; }
  const suite::SuiteSignature& signature() const override { return signature_; }

 private:
  Kem kem_;
  Signature signature_;
};

class TinyResolver final : public suite::SuiteResolver {
 public:
  bool contains(SuiteId id) const override { return id.value() == 9; }
  const suite::ProtocolSuite& require(SuiteId id) const override {
    if (id.value() != 9) throw suite::UnsupportedSuiteException(id);
    return suite_;
  }

 private:
  TinySuite suite_;
};

TEST(MembershipLogFormatTest, ReadsAtMostTenThousandEntries) {
  TinyResolver tiny;
  RawEntry e;
  e.subject = DeviceIdentity(SuiteId(9), Bytes{1}, Bytes(32, 2), Bytes{3}, Bytes{4}).serialise();
  e.signerKey = {5};
  e.signature = {6};
  const Bytes one = FrameWriter().putBytes(e.bytes()).toByteArray();
  Bytes input;
  for (int i = 0; i < 10'000; ++i) input.insert(input.end(), one.begin(), one.end());
  EXPECT_EQ(MembershipLog::deserialise(input, tiny).entries().size(), 10'000u);
  input.insert(input.end(), one.begin(), one.end());
  EXPECT_EQ(refusal(input, tiny), "Membership log exceeds 10000 entries");
}

TEST(SuiteUpgradePayloadTest, ParsesOnlyWellFormedVersionOnePayloads) {
  const SuiteUpgradePayload good{Bytes(10, 1), 3, SuiteId(1), SuiteId(2)};
  const auto parsed = SuiteUpgradePayload::parse(good.serialise());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->wrappedKeys, Bytes(10, 1));
  EXPECT_EQ(parsed->transitionEpoch, 3);
  EXPECT_EQ(parsed->fromSuite, SuiteId(1));
  EXPECT_EQ(parsed->toSuite, SuiteId(2));

  const auto build = [](Bytes version, Bytes from, Bytes epoch, std::optional<Bytes> transitions,
                        Bytes trailing) {
    FrameWriter w;
    w.putBytes(version).putBytes(from).putBytes(Bytes{0, 2}).putBytes(epoch).putBytes(Bytes(3, 0));
    if (transitions) w.putBytes(*transitions);
    Bytes out = w.toByteArray();
    out.insert(out.end(), trailing.begin(), trailing.end());
    return out;
  };
  const Bytes one{1};
  const Bytes suite1{0, 1};
  const Bytes epoch1{0, 0, 0, 1};
  ASSERT_TRUE(SuiteUpgradePayload::parse(build(one, suite1, epoch1, Bytes{}, {})).has_value());
  const struct {
    const char* name;
    Bytes input;
  } cases[] = {
      {"version 2", build({2}, suite1, epoch1, Bytes{}, {})},
      {"non-empty key transitions", build(one, suite1, epoch1, Bytes{0}, {})},
      {"missing key transitions", build(one, suite1, epoch1, std::nullopt, {})},
      {"epoch 0", build(one, suite1, {0, 0, 0, 0}, Bytes{}, {})},
      {"negative epoch", build(one, suite1, {0x80, 0, 0, 0}, Bytes{}, {})},
      {"1-byte suite id", build(one, {1}, epoch1, Bytes{}, {})},
      {"3-byte epoch", build(one, suite1, {0, 0, 1}, Bytes{}, {})},
      {"trailing byte", build(one, suite1, epoch1, Bytes{}, {0})},
      {"empty", {}},
  };
  for (const auto& c : cases) EXPECT_FALSE(SuiteUpgradePayload::parse(c.input).has_value()) << c.name;
}

TEST(CheckpointPayloadTest, RoundTripsAndRefusesMalformedPayloads) {
  const CheckpointPayload payload = CheckpointPayload::of(
      Bytes(32, 1), Bytes(1984, 2), {{"bb", Bytes{0xB}}, {"aa", Bytes{0xA}}}, 5, 2, 2, 1);
  EXPECT_EQ(payload.memberIdentities, (std::vector<Bytes>{{0xA}, {0xB}}));  // ascending member id
  const Bytes bytes = payload.serialise();
  const CheckpointPayload back = CheckpointPayload::read(bytes);
  EXPECT_EQ(back.serialise(), bytes);
  EXPECT_EQ(back.genesisHash, payload.genesisHash);
  EXPECT_EQ(back.founderKey, payload.founderKey);
  EXPECT_EQ(back.memberIdentities, payload.memberIdentities);
  EXPECT_EQ(back.checkpointIndex, 5);
  EXPECT_EQ(back.epoch, 2);
  EXPECT_EQ(back.rulesVersion, 2);
  EXPECT_EQ(back.suite, 1);

  const auto withCount = [](std::int32_t count) {
    return FrameWriter()
        .putByte(1)
        .putBytes(Bytes(32, 1))
        .putBytes(Bytes(4, 2))
        .putBytes(fixed32(0))
        .putBytes(fixed32(0))
        .putBytes(fixed32(2))
        .putBytes(fixed32(1))
        .putBytes(fixed32(static_cast<std::uint32_t>(count)))
        .toByteArray();
  };
  Bytes trailing = bytes;
  trailing.push_back(0);
  Bytes version2 = bytes;
  version2[0] = 2;
  EXPECT_THROW(CheckpointPayload::read(withCount(65)), ArgumentError);
  EXPECT_THROW(CheckpointPayload::read(withCount(-1)), ArgumentError);  // would read back as a count of 0
  EXPECT_THROW(CheckpointPayload::read(version2), ArgumentError);
  EXPECT_THROW(CheckpointPayload::read(ByteView(bytes).first(bytes.size() - 1)), ArgumentError);
  EXPECT_EQ(test::errorMessageOf<ArgumentError>([&] { CheckpointPayload::read(trailing); }),
            "Trailing bytes after the final field");
  const Bytes shortNumber =
      FrameWriter().putByte(1).putBytes({}).putBytes({}).putBytes(Bytes{0, 0, 1}).toByteArray();
  EXPECT_THROW(CheckpointPayload::read(shortNumber), IndexError);
}

}  // namespace
}  // namespace vostrelle::kiv::membership
