// The tone's output through a PulseAudio server (PipeWire desktops serve the same protocol).
// Nothing here waits for the server: the library's own thread connects (without spawning a
// server, so that a machine without one fails at once) and starts the stream when the server
// answers, then loops the samples until `stop`. A server that has not answered within
// kAnswerWithin is given up, as a socket that accepts and never answers would otherwise hold
// the connection for the library's own 30 s. The end of an attempt reaches `ended` through the
// GLib main loop. Main thread only, apart from the callbacks, which run on the library's thread
// under its lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alarms/alarm_sound.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_mainloop_api;
struct pa_time_event;
struct timeval;

namespace vostrelle::alarms {

class PulseOutput : public SoundOutput {
 public:
  static constexpr std::chrono::seconds kAnswerWithin{5};

  PulseOutput() = default;
  ~PulseOutput() override;
  PulseOutput(const PulseOutput&) = delete;
  PulseOutput& operator=(const PulseOutput&) = delete;

  void play(std::vector<float> samples, Ended ended) override;
  void stop() override;

 private:
  struct Report;

  static void onContextState(pa_context* context, void* self);
  static void onDeadline(pa_mainloop_api* api, pa_time_event* event, const timeval* at, void* self);
  static void onStreamState(pa_stream* stream, void* self);
  static void onWritable(pa_stream* stream, std::size_t bytes, void* self);
  static int deliver(void* report);

  void startStream();
  // Ends the attempt once and hands that to the main loop; on the library's thread, or on the
  // main thread before that thread runs.
  void end(std::optional<std::string> unreachable);
  void close();

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  Ended ended_;
  // Lives as long as the current attempt: a report of an attempt that was stopped, or of an
  // output that is gone, finds it expired and is dropped.
  std::shared_ptr<char> attempt_;
  std::weak_ptr<char> attemptSeen_;
  // Used by the library's thread once the attempt has begun.
  bool endReported_ = false;
  std::vector<float> samples_;
  std::size_t position_ = 0;
};

}  // namespace vostrelle::alarms
