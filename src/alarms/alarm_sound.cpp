/*
 * Synthesises the beep pattern and drives one SoundOutput, with playing_ as the only state: it is
 * set before play and cleared by stop or by the ended callback.
 */
#include "alarms/alarm_sound.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace vostrelle::alarms {

std::vector<float> toneBuffer() {
  const auto frames = static_cast<std::uint32_t>(kToneRate * 1.6);
  std::vector<float> samples(frames);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double t = i / kToneRate;
    const double p = std::fmod(t, 0.2);
    // This gives four beeps of 0.12 s, one every 0.2 s, in the first 0.8 s; for example, t = 0.25
    // gives p = 0.05, which sounds.
    if (t < 0.8 && p < 0.12) {
      // 5 ms linear ramps at both ends of each beep; the sine runs on absolute time.
      const double g = std::min({1.0, p / 0.005, (0.12 - p) / 0.005});
      samples[i] = static_cast<float>(std::sin(t * 6283.185307179586) * g * 0.6);
    }
  }
  return samples;
}

AlarmSound::AlarmSound(std::unique_ptr<SoundOutput> output, std::function<void(const std::string&)> log,
                       std::function<void()> beep)
    : output_(std::move(output)), log_(std::move(log)), beep_(std::move(beep)) {}

void AlarmSound::start() {
  if (playing_) return;
  // playing_ is set before play because ended may run before play returns and must be able to
  // clear it.
  playing_ = true;
  output_->play(toneBuffer(), [this](const std::optional<std::string>& unreachable) {
    playing_ = false;
    if (!unreachable) return;
    log_("Vostrelle Alarms: no sound: " + *unreachable);
    beep_();
  });
}

void AlarmSound::stop() {
  if (!playing_) return;
  output_->stop();
  playing_ = false;
}

}  // namespace vostrelle::alarms
