// A sound output for tests: records what it was asked to play, and fails to open on request.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "alarms/alarm_sound.h"
#include "base/errors.h"

namespace vostrelle::alarms {

class RecordingOutput : public SoundOutput {
 public:
  void open() override {
    if (!failure.empty()) throw StateError(failure);
    ++opens;
    isOpen = true;
  }
  bool play(std::vector<float> loop) override {
    if (!playable) return false;
    samples = std::move(loop);
    return true;
  }
  void close() override {
    ++closes;
    isOpen = false;
  }

  std::string failure;  // open fails with this when set
  bool playable = true;
  int opens = 0;
  int closes = 0;
  bool isOpen = false;
  std::vector<float> samples;
};

}  // namespace vostrelle::alarms
