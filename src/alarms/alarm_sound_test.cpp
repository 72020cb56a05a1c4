#include "alarms/alarm_sound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "alarms/test_sound_output.h"

namespace vostrelle::alarms {
namespace {

std::size_t frameAt(double seconds) {
  return static_cast<std::size_t>(std::lround(seconds * kToneRate));
}

// Values of sin(2 pi 1000 t) * min(1, p/0.005, (0.12-p)/0.005) * 0.6 evaluated in double
// precision outside this code base, at t = i / 44100.
TEST(ToneBuffer, SamplesAtNamedTimes) {
  const std::vector<float> tone = toneBuffer();
  ASSERT_EQ(tone.size(), 70560u);
  struct Case {
    std::size_t frame;
    double value;
  };
  const Case cases[] = {
      {0, 0.0},                       // start of the first ramp
      {11, 0.029931782914257663},     // on the ramp up
      {100, 0.2704517106954325},      // still on the ramp up
      {220, -0.04260977384217007},    // just before the ramp ends
      {221, 0.04270661423726445},     // envelope 1 from 5 ms
      {1000, -0.5358594911090079},    //
      {4000, -0.5739699775499513},    //
      {5270, -0.000426454741387824},  // on the ramp down
      {8830, 0.02692123606869347},    // second beep, phase on absolute time
      {9000, 0.24035145404271643},    //
      {26500, -0.06002627203432083},  // fourth beep
  };
  for (const Case& c : cases) EXPECT_NEAR(tone[c.frame], c.value, 1e-7) << c.frame;
}

TEST(ToneBuffer, SilenceBetweenBeepsAndAfterThePattern) {
  const std::vector<float> tone = toneBuffer();
  for (double beep : {0.0, 0.2, 0.4, 0.6}) {
    // The first silent frame may end the ramp down a rounding error above zero.
    for (std::size_t i = frameAt(beep + 0.12); i < frameAt(beep + 0.2); ++i)
      ASSERT_NEAR(tone[i], 0.0f, 1e-20) << i;
    // Full envelope from 5 ms after the start to 5 ms before the end.
    for (std::size_t i = frameAt(beep + 0.0051); i < frameAt(beep + 0.1149); ++i) {
      ASSERT_NEAR(tone[i], std::sin(static_cast<double>(i) / kToneRate * 6283.185307179586) * 0.6, 1e-6) << i;
    }
  }
  for (std::size_t i = frameAt(0.8); i < tone.size(); ++i) ASSERT_EQ(tone[i], 0.0f) << i;
}

TEST(ToneBuffer, PeakIsPointSix) {
  float peak = 0;
  for (float s : toneBuffer()) peak = std::max(peak, std::fabs(s));
  EXPECT_LE(peak, 0.6f);
  EXPECT_GT(peak, 0.5999f);
}

// An AlarmSound over a recording output, with its log lines and beeps counted.
class AlarmSoundTest : public ::testing::Test {
 protected:
  AlarmSoundTest()
      : output_(new RecordingOutput),
        out(*output_),
        sound(
            std::unique_ptr<SoundOutput>(output_), [this](const std::string& line) { log.push_back(line); },
            [this] { ++beeps; }) {}

 private:
  RecordingOutput* output_;

 protected:
  RecordingOutput& out;
  std::vector<std::string> log;
  int beeps = 0;
  AlarmSound sound;
};

TEST_F(AlarmSoundTest, StartsOnceStopsAndStartsAgain) {
  sound.start();
  sound.start();
  EXPECT_TRUE(sound.playing());
  EXPECT_EQ(out.opens, 1);
  EXPECT_EQ(out.samples, toneBuffer());
  sound.stop();
  EXPECT_FALSE(sound.playing());
  EXPECT_FALSE(out.isOpen);
  sound.stop();
  EXPECT_EQ(out.closes, 1);
  sound.start();
  EXPECT_TRUE(sound.playing());
  EXPECT_EQ(out.opens, 2);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(beeps, 0);
}

TEST_F(AlarmSoundTest, NoOutputLogsBeepsAndTriesAgainNextTime) {
  out.failure = "Connection refused";
  sound.start();
  EXPECT_FALSE(sound.playing());
  EXPECT_EQ(log, std::vector<std::string>{"Vostrelle Alarms: no sound: Connection refused"});
  EXPECT_EQ(beeps, 1);
  sound.stop();  // nothing to stop
  EXPECT_EQ(out.closes, 0);

  out.failure.clear();
  sound.start();
  EXPECT_TRUE(sound.playing());
  EXPECT_EQ(beeps, 1);
}

TEST_F(AlarmSoundTest, AnOutputThatCannotPlayStaysSilentAndIsTriedAgain) {
  out.playable = false;
  sound.start();
  EXPECT_FALSE(sound.playing());
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(beeps, 0);
  out.playable = true;
  sound.start();
  EXPECT_TRUE(sound.playing());
  EXPECT_EQ(out.samples.size(), 70560u);
}

TEST_F(AlarmSoundTest, AnAudioSystemThatAnswersLateOrNeverHoldsNothingUp) {
  sound.start();
  EXPECT_TRUE(sound.playing());  // on its way: a second ring shares the attempt
  sound.start();
  EXPECT_EQ(out.opens, 1);
  EXPECT_TRUE(log.empty());

  out.end("Timeout");
  EXPECT_FALSE(sound.playing());
  EXPECT_EQ(log, std::vector<std::string>{"Vostrelle Alarms: no sound: Timeout"});
  EXPECT_EQ(beeps, 1);

  sound.start();  // the next ring asks again
  EXPECT_EQ(out.opens, 2);
  sound.stop();
  EXPECT_EQ(out.closes, 1);
  out.end("Timeout");  // an output that was stopped reports nothing
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(beeps, 1);
}

}  // namespace
}  // namespace vostrelle::alarms
