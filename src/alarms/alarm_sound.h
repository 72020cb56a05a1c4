// The alarm tone: four short 1 kHz beeps and silence, 1.6 s at 44.1 kHz, synthesised once per
// start and looped by the output for as long as any alarm rings. Main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vostrelle::alarms {

inline constexpr double kToneRate = 44100.0;

// The 1.6 s pattern: 70560 mono float samples with a peak of 0.6.
std::vector<float> toneBuffer();

// Where the tone is played. `play` returns at once: the output reaches the audio system by itself
// and loops the samples from when it answers until `stop`. When it cannot play, it closes and
// calls `ended` once on the caller's thread (possibly before `play` returns): with the system's
// description when the audio system could not be reached or did not answer in time, with none
// when it answered but could not play. After `stop`, `ended` is never called.
class SoundOutput {
 public:
  using Ended = std::function<void(const std::optional<std::string>& unreachable)>;
  virtual ~SoundOutput() = default;
  virtual void play(std::vector<float> samples, Ended ended) = 0;
  virtual void stop() = 0;
};

class AlarmSound {
 public:
  // `log` takes a whole log line; `beep` sounds the display's bell once.
  AlarmSound(std::unique_ptr<SoundOutput> output, std::function<void(const std::string&)> log,
             std::function<void()> beep);

  // Starts the tone unless it is already playing or on its way, without waiting for the audio
  // system. When that cannot be reached, logs "Vostrelle Alarms: no sound: " and the reason and
  // beeps once; when it answers but cannot play, stays silent without a word. Either way the
  // next start tries again.
  void start();
  // Stops the tone if it is playing or on its way.
  void stop();
  bool playing() const { return playing_; }

 private:
  std::unique_ptr<SoundOutput> output_;
  std::function<void(const std::string&)> log_;
  std::function<void()> beep_;
  bool playing_ = false;
};

}  // namespace vostrelle::alarms
