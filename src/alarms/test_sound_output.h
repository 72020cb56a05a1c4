// A sound output for tests: records what it was asked to play, and ends on request, at once or
// later, as a real output does when the audio system fails it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alarms/alarm_sound.h"

namespace vostrelle::alarms {

class RecordingOutput : public SoundOutput {
 public:
  void play(std::vector<float> loop, Ended ended) override {
    ++opens;
    isOpen = true;
    samples = std::move(loop);
    ended_ = std::move(ended);
    if (!failure.empty()) {
      end(failure);
    } else if (!playable) {
      end(std::nullopt);
    }
  }
  void stop() override {
    ++closes;
    isOpen = false;
    ended_ = nullptr;
  }
  // The output gives up by itself.
  void end(const std::optional<std::string>& unreachable) {
    isOpen = false;
    Ended ended = std::move(ended_);
    ended_ = nullptr;
    if (ended) ended(unreachable);
  }

  std::string failure;  // play ends at once with this as the reason when set
  bool playable = true;
  int opens = 0;
  int closes = 0;
  bool isOpen = false;
  std::vector<float> samples;

 private:
  Ended ended_;
};

}  // namespace vostrelle::alarms
