// The alarm tone: four short 1 kHz beeps and silence, 1.6 s at 44.1 kHz, synthesised once per
// start and looped by the output for as long as any alarm rings. Main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vostrelle::alarms {

inline constexpr double kToneRate = 44100.0;

// The 1.6 s pattern: 70560 mono float samples with a peak of 0.6.
std::vector<float> toneBuffer();

// Where the tone is played. `open` connects to the audio system and fails with StateError
// carrying the system's description; `play` loops the samples until `close`, or answers false
// when it cannot (the output stays open).
class SoundOutput {
 public:
  virtual ~SoundOutput() = default;
  virtual void open() = 0;
  virtual bool play(std::vector<float> samples) = 0;
  virtual void close() = 0;
};

class AlarmSound {
 public:
  // `log` takes a whole log line; `beep` sounds the display's bell once.
  AlarmSound(std::unique_ptr<SoundOutput> output, std::function<void(const std::string&)> log,
             std::function<void()> beep);

  // Starts the tone unless it is already playing. When the output cannot open, logs
  // "Vostrelle Alarms: no sound: " and the reason and beeps once; when it opens but cannot play,
  // stays silent without a word. Either way the next start tries again.
  void start();
  // Stops the tone if it is playing.
  void stop();
  bool playing() const { return playing_; }

 private:
  std::unique_ptr<SoundOutput> output_;
  std::function<void(const std::string&)> log_;
  std::function<void()> beep_;
  bool playing_ = false;
};

}  // namespace vostrelle::alarms
