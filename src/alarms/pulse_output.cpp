/*
 * Plays a sample buffer in a loop on a PulseAudio threaded main loop and reports, once per
 * attempt, how it ended. play() builds the loop, the context and the answer deadline; the
 * context's READY state opens a stream whose write callback feeds the samples cyclically. Failures
 * go through end(), which posts a Report to the GLib main loop, where deliver() closes everything
 * and calls ended_. Each attempt has its own shared_ptr token that close() drops, so a Report
 * arriving after stop(), a new play() or destruction finds it expired and is ignored.
 */
#include "alarms/pulse_output.h"

#include <glib.h>
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <utility>

namespace vostrelle::alarms {

struct PulseOutput::Report {
  // Weak, so a queued Report never keeps its attempt alive.
  std::weak_ptr<char> attempt;
  PulseOutput* output;
  std::optional<std::string> unreachable;
};

PulseOutput::~PulseOutput() {
  close();
}

void PulseOutput::play(std::vector<float> samples, Ended ended) {
  // Joins any earlier attempt's thread before samples_ and position_ are replaced.
  close();
  ended_ = std::move(ended);
  attempt_ = std::make_shared<char>();
  attemptSeen_ = attempt_;
  endReported_ = false;
  samples_ = std::move(samples);
  position_ = 0;
  // An empty buffer ends at once with no message; the modulo in onWritable needs a nonempty
  // buffer.
  if (samples_.empty()) return end(std::nullopt);

  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) return end("cannot create the audio loop");
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Vostrelle Alarms");
  if (context_ == nullptr) return end("cannot create an audio context");
  pa_context_set_state_callback(context_, &PulseOutput::onContextState, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return end(pa_strerror(pa_context_errno(context_)));
  // E.g. 5 s gives 5,000,000 µs past the library's clock.
  const auto within = std::chrono::duration_cast<std::chrono::microseconds>(kAnswerWithin).count();
  pa_context_rttime_new(context_, pa_rtclock_now() + static_cast<pa_usec_t>(within), &PulseOutput::onDeadline,
                        this);
  // No thread means no callbacks, so this attempt ends on the main thread.
  if (pa_threaded_mainloop_start(loop_) < 0) end("cannot start the audio loop");
}

void PulseOutput::onContextState(pa_context* context, void* self) {
  auto* out = static_cast<PulseOutput*>(self);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      out->startStream();
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      out->end(pa_strerror(pa_context_errno(context)));
      break;
    default:
      break;
  }
}

void PulseOutput::onDeadline(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
  auto* out = static_cast<PulseOutput*>(self);
  // The attempt may just have been closed, between releasing the loop and stopping it.
  if (out->context_ == nullptr || pa_context_get_state(out->context_) == PA_CONTEXT_READY) return;
  // Not ready in time: the TERMINATED state that follows the disconnect finds endReported_ set and
  // adds no second report.
  out->end(pa_strerror(PA_ERR_TIMEOUT));
  pa_context_disconnect(out->context_);
}

void PulseOutput::startStream() {
  const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(kToneRate), 1};
  stream_ = pa_stream_new(context_, "Alarm", &format, nullptr);
  if (stream_ == nullptr) return end(std::nullopt);
  pa_stream_set_state_callback(stream_, &PulseOutput::onStreamState, this);
  pa_stream_set_write_callback(stream_, &PulseOutput::onWritable, this);
  if (pa_stream_connect_playback(stream_, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0)
    end(std::nullopt);
}

void PulseOutput::onStreamState(pa_stream* stream, void* self) {
  if (pa_stream_get_state(stream) == PA_STREAM_FAILED) static_cast<PulseOutput*>(self)->end(std::nullopt);
}

void PulseOutput::onWritable(pa_stream* stream, std::size_t bytes, void* self) {
  auto* out = static_cast<PulseOutput*>(self);
  void* buffer = nullptr;
  std::size_t size = bytes;
  if (pa_stream_begin_write(stream, &buffer, &size) < 0 || buffer == nullptr) return;
  // The pattern loops without a gap: each request continues where the last one stopped.
  auto* frames = static_cast<float*>(buffer);
  // Whole floats only: 1,001 bytes give 250 samples, and 1,000 bytes are written.
  const std::size_t count = size / sizeof(float);
  for (std::size_t i = 0; i < count; ++i) {
    frames[i] = out->samples_[out->position_];
    out->position_ = (out->position_ + 1) % out->samples_.size();
  }
  pa_stream_write(stream, buffer, count * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
}

void PulseOutput::end(std::optional<std::string> unreachable) {
  if (endReported_) return;
  endReported_ = true;
  // deliver() owns and frees the Report, whether it is used or not.
  g_idle_add(&PulseOutput::deliver, new Report{attemptSeen_, this, std::move(unreachable)});
}

int PulseOutput::deliver(void* data) {
  const std::unique_ptr<Report> report(static_cast<Report*>(data));
  if (report->attempt.expired()) return G_SOURCE_REMOVE;
  PulseOutput& out = *report->output;
  // close() stops the library thread first, so ended_ may start a new attempt.
  out.close();
  // A copy: the receiver may start the next attempt.
  const Ended ended = std::move(out.ended_);
  out.ended_ = nullptr;
  if (ended) ended(report->unreachable);
  return G_SOURCE_REMOVE;
}

void PulseOutput::stop() {
  close();
  // A stopped tone reports nothing: ended_ is cleared, and any queued Report has an expired token.
  ended_ = nullptr;
}

void PulseOutput::close() {
  attempt_.reset();
  if (loop_ == nullptr) return;
  // Callbacks are cleared under the lock before disconnecting, so the library thread cannot call
  // into this object during teardown.
  pa_threaded_mainloop_lock(loop_);
  if (stream_ != nullptr) {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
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
  // Unlocked first: pa_threaded_mainloop_stop must run without the lock, and it waits for the
  // thread before the loop is freed.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
}

}  // namespace vostrelle::alarms
