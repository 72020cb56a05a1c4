// The tone's output through a PulseAudio server (PipeWire desktops serve the same protocol).
// `open` connects without spawning a server, so that a machine without one fails at once;
// the samples are then looped by the library's own thread until `close`.
#pragma once

#include <cstddef>
#include <vector>

#include "alarms/alarm_sound.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace vostrelle::alarms {

class PulseOutput : public SoundOutput {
 public:
  PulseOutput() = default;
  ~PulseOutput() override;
  PulseOutput(const PulseOutput&) = delete;
  PulseOutput& operator=(const PulseOutput&) = delete;

  void open() override;
  bool play(std::vector<float> samples) override;
  void close() override;

 private:
  static void onWritable(pa_stream* stream, std::size_t bytes, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  // Read only by the mainloop thread once the stream is connected.
  std::vector<float> samples_;
  std::size_t position_ = 0;
};

}  // namespace vostrelle::alarms
