#include "kiv/envelope/lane_envelope.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/hex.h"
#include "base/test_support.h"
#include "kiv/frame.h"

namespace vostrelle::kiv::envelope {
namespace {

using suite::SuiteId;

// The seven frames of an envelope, each given as raw field bytes.
Bytes frames(std::initializer_list<Bytes> fields) {
  FrameWriter writer;
  for (const auto& f : fields) writer.putBytes(f);
  return writer.toByteArray();
}

std::string refusal(const Bytes& input) {
  return test::errorMessageOf([&] { LaneEnvelope::deserialise(input); });
}

TEST(LaneEnvelopeTest, SerialisesToTheDocumentedBytes) {
  const Bytes ciphertext(56, 0xCC);
  const LaneEnvelope envelope(3, SuiteId::SUITE_1, "cal", "device-a", 0, 0, ciphertext);
  const Bytes bytes = envelope.serialise();
  ASSERT_EQ(bytes.size(), 99u);
  EXPECT_EQ(toHex(ByteView(bytes).first(39)),
            "0000000133"
            "0000000131"
            "00000003" +
                toHex(asBytes("cal")) + "00000008" + toHex(asBytes("device-a")) +
                "0000000130"
                "0000000130");
  EXPECT_EQ(toHex(ByteView(bytes).subspan(39, 4)), "00000038");
  EXPECT_EQ(envelope.associatedData(), Bytes(bytes.begin(), bytes.begin() + 39));
  EXPECT_EQ(envelope.serialisedSize(), bytes.size());
}

TEST(LaneEnvelopeTest, ReadsBackEveryField) {
  const LaneEnvelope envelope(3, SuiteId::SUITE_1, "calendar-\xE2\x82\xAC", "device-b", 2147483647, 17,
                              Bytes{1, 2, 3});
  const LaneEnvelope back = LaneEnvelope::deserialise(envelope.serialise());
  EXPECT_EQ(back.version(), 3);
  EXPECT_EQ(back.suite(), SuiteId::SUITE_1);
  EXPECT_EQ(back.calendarId(), envelope.calendarId());
  EXPECT_EQ(back.lane(), "device-b");
  EXPECT_EQ(back.seq(), 2147483647);
  EXPECT_EQ(back.epoch(), 17);
  EXPECT_EQ(Bytes(back.ciphertext().begin(), back.ciphertext().end()), (Bytes{1, 2, 3}));
  EXPECT_EQ(back.serialise(), envelope.serialise());
  EXPECT_EQ(back.serialisedSize(), envelope.serialise().size());
}

TEST(LaneEnvelopeTest, ASharedBufferIsReadInPlace) {
  const LaneEnvelope envelope(3, SuiteId::SUITE_1, "cal", "device-c", 4, 1, Bytes(64, 0xAB));
  auto buffer = std::make_shared<const Bytes>(envelope.serialise());
  const LaneEnvelope back = LaneEnvelope::deserialise(buffer);
  EXPECT_EQ(back.lane(), "device-c");
  EXPECT_EQ(back.serialise(), *buffer);
  EXPECT_EQ(back.ciphertext().data(), buffer->data() + buffer->size() - 64);  // no copy
  buffer.reset();  // the envelope keeps the bytes alive
  EXPECT_EQ(Bytes(back.ciphertext().begin(), back.ciphertext().end()), Bytes(64, 0xAB));
  Bytes trailing = envelope.serialise();
  trailing.push_back(0);
  EXPECT_THROW(LaneEnvelope::deserialise(std::make_shared<const Bytes>(trailing)), ArgumentError);
}

TEST(LaneEnvelopeTest, RefusesMalformedEnvelopesWithTheirMessages) {
  const auto t = [](std::string_view text) { return toBytes(text); };
  const Bytes ct(4, 9);
  const Bytes id1024(1024, 'x');
  const Bytes id1025(1025, 'x');
  const Bytes good = frames({t("3"), t("1"), t("cal"), t("lane"), t("0"), t("0"), ct});
  Bytes trailing = good;
  trailing.push_back(0);
  const struct {
    const char* name;
    Bytes input;
    std::string message;
  } cases[] = {
      {"version 03", frames({t("03"), t("1"), t("c"), t("l"), t("0"), t("0"), ct}),
       "Non-canonical integer field: 03"},
      {"version 4", frames({t("4"), t("1"), t("c"), t("l"), t("0"), t("0"), ct}),
       "Unsupported envelope version 4"},
      {"suite 65536", frames({t("3"), t("65536"), t("c"), t("l"), t("0"), t("0"), ct}),
       "Suite id out of range: 65536"},
      {"suite 2", frames({t("3"), t("2"), t("c"), t("l"), t("0"), t("0"), ct}), "Unknown suite 2"},
      {"11-byte seq", frames({t("3"), t("1"), t("c"), t("l"), t("12345678901"), t("0"), ct}),
       "Frame field of 11 bytes exceeds the 10-byte limit"},
      {"seq 2147483648", frames({t("3"), t("1"), t("c"), t("l"), t("2147483648"), t("0"), ct}),
       "Non-canonical integer field: 2147483648"},
      {"seq +1", frames({t("3"), t("1"), t("c"), t("l"), t("+1"), t("0"), ct}),
       "Non-canonical integer field: +1"},
      {"seq -0", frames({t("3"), t("1"), t("c"), t("l"), t("-0"), t("0"), ct}),
       "Non-canonical integer field: -0"},
      {"epoch with a space", frames({t("3"), t("1"), t("c"), t("l"), t("0"), t(" 1"), ct}),
       "Non-canonical integer field:  1"},
      {"empty epoch", frames({t("3"), t("1"), t("c"), t("l"), t("0"), t(""), ct}),
       "Non-canonical integer field: "},
      {"arabic-indic digit", frames({t("3"), t("1"), t("c"), t("l"), t("\xD9\xA1"), t("0"), ct}),
       "Non-canonical integer field: \xD9\xA1"},
      {"1025-byte calendar id", frames({t("3"), t("1"), id1025, t("l"), t("0"), t("0"), ct}),
       "Frame field of 1025 bytes exceeds the 1024-byte limit"},
      {"surrogate in lane", frames({t("3"), t("1"), t("c"), fromHex("eda080"), t("0"), t("0"), ct}),
       "Malformed UTF-8 in wire string"},
      {"malformed version text", frames({fromHex("c0"), t("1"), t("c"), t("l"), t("0"), t("0"), ct}),
       "Malformed UTF-8 in wire string"},
      {"missing ciphertext", frames({t("3"), t("1"), t("c"), t("l"), t("0"), t("0")}),
       "Frame underflow reading length"},
      {"trailing byte", trailing, "Trailing bytes after the final field"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.input), c.message) << c.name;
  EXPECT_EQ(refusal(frames({t("3"), t("1"), id1024, t("l"), t("0"), t("0"), ct})), test::kNoError);
}

TEST(LaneEnvelopeTest, TestsTheTotalSizeBeforeAnyField) {
  Bytes atLimit =
      frames({toBytes("3"), toBytes("1"), toBytes("c"), toBytes("l"), toBytes("0"), toBytes("0")});
  const std::size_t ciphertextSize = LaneEnvelope::kMaxSize - atLimit.size() - 4;
  const Bytes ct = frames({Bytes(ciphertextSize, 0)});
  atLimit.insert(atLimit.end(), ct.begin(), ct.end());
  ASSERT_EQ(atLimit.size(), 16'777'216u);
  EXPECT_EQ(refusal(atLimit), test::kNoError);
  EXPECT_EQ(refusal(Bytes(16'777'217, 0)), "Envelope of 16777217 bytes exceeds the 16777216-byte limit");
}

}  // namespace
}  // namespace vostrelle::kiv::envelope
