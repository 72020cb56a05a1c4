#include "alarms/pulse_output.h"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <string>
#include <utility>

#include "alarms/alarm_sound.h"
#include "base/errors.h"

namespace vostrelle::alarms {

namespace {

void signalLoop(pa_context*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

}  // namespace

PulseOutput::~PulseOutput() {
  close();
}

void PulseOutput::open() {
  close();
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) throw StateError("cannot create the audio loop");
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Vostrelle Alarms");
  if (context_ == nullptr) {
    close();
    throw StateError("cannot create an audio context");
  }
  pa_context_set_state_callback(context_, &signalLoop, loop_);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    const std::string reason = pa_strerror(pa_context_errno(context_));
    close();
    throw StateError(reason);
  }
  pa_threaded_mainloop_lock(loop_);
  if (pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_unlock(loop_);
    close();
    throw StateError("cannot start the audio loop");
  }
  pa_context_state_t state;
  while ((state = pa_context_get_state(context_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state)) {
    pa_threaded_mainloop_wait(loop_);
  }
  const std::string reason = state == PA_CONTEXT_READY ? "" : pa_strerror(pa_context_errno(context_));
  pa_threaded_mainloop_unlock(loop_);
  if (state != PA_CONTEXT_READY) {
    close();
    throw StateError(reason);
  }
}

bool PulseOutput::play(std::vector<float> samples) {
  if (context_ == nullptr || samples.empty()) return false;
  pa_threaded_mainloop_lock(loop_);
  samples_ = std::move(samples);
  position_ = 0;
  const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(kToneRate), 1};
  stream_ = pa_stream_new(context_, "Alarm", &format, nullptr);
  if (stream_ != nullptr) {
    pa_stream_set_write_callback(stream_, &PulseOutput::onWritable, this);
    if (pa_stream_connect_playback(stream_, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }
  const bool playing = stream_ != nullptr;
  pa_threaded_mainloop_unlock(loop_);
  return playing;
}

void PulseOutput::onWritable(pa_stream* stream, std::size_t bytes, void* self) {
  auto* out = static_cast<PulseOutput*>(self);
  void* buffer = nullptr;
  std::size_t size = bytes;
  if (pa_stream_begin_write(stream, &buffer, &size) < 0 || buffer == nullptr) return;
  // The pattern loops without a gap: each request continues where the last one stopped.
  auto* frames = static_cast<float*>(buffer);
  const std::size_t count = size / sizeof(float);
  for (std::size_t i = 0; i < count; ++i) {
    frames[i] = out->samples_[out->position_];
    out->position_ = (out->position_ + 1) % out->samples_.size();
  }
  pa_stream_write(stream, buffer, count * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
}

void PulseOutput::close() {
  if (loop_ == nullptr) return;
  pa_threaded_mainloop_lock(loop_);
  if (stream_ != nullptr) {
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
}

}  // namespace vostrelle::alarms
