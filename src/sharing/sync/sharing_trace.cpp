#include "sharing/sync/sharing_trace.h"

#include <algorithm>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sharing/sync/sharing_log.h"

namespace vostrelle::sharing::sync {

namespace {

struct TraceSetup {
  std::mutex mutex;
  SharingTrace::Sink sink;
  SharingTrace::Digest digest;
  // Record id -> last title seen, oldest first, at most kTitleMemory entries.
  std::list<std::pair<std::string, std::string>> titles;
  std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> titleIndex;
  std::function<void()> partnerObserver;
};

TraceSetup& setup() {
  static TraceSetup instance;
  return instance;
}

SharingTrace::Sink currentSink() {
  std::lock_guard<std::mutex> guard(setup().mutex);
  return setup().sink;
}

std::string digestOf(ByteView bytes) {
  SharingTrace::Digest digest;
  {
    std::lock_guard<std::mutex> guard(setup().mutex);
    digest = setup().digest;
  }
  return digest ? digest(bytes) : std::string();
}

void rememberTitle(const std::string& id, const std::string& title) {
  TraceSetup& s = setup();
  std::lock_guard<std::mutex> guard(s.mutex);
  if (s.titles.size() >= SharingTrace::kTitleMemory) {
    s.titleIndex.erase(s.titles.front().first);
    s.titles.pop_front();
  }
  if (auto it = s.titleIndex.find(id); it != s.titleIndex.end()) {
    it->second->second = title;
    return;
  }
  s.titles.emplace_back(id, title);
  s.titleIndex.emplace(id, std::prev(s.titles.end()));
}

std::optional<std::string> rememberedTitle(const std::string& id) {
  TraceSetup& s = setup();
  std::lock_guard<std::mutex> guard(s.mutex);
  auto it = s.titleIndex.find(id);
  if (it == s.titleIndex.end()) return std::nullopt;
  return it->second->second;
}

TraceEvent event(std::string_view stage) {
  TraceEvent e;
  e.type = "trace";
  e.stage = std::string(stage);
  e.timestamp = SharingTrace::now();
  return e;
}

const SharedValue* changeOf(const SyncOp& op, SharedField field) {
  const auto* value = op.changes.find(field);
  return value != nullptr && value->has_value() ? &**value : nullptr;
}

}  // namespace

void SharingTrace::installSink(Sink sink) {
  std::lock_guard<std::mutex> guard(setup().mutex);
  setup().sink = std::move(sink);
}

void SharingTrace::installDigest(Digest digest) {
  std::lock_guard<std::mutex> guard(setup().mutex);
  setup().digest = std::move(digest);
}

bool SharingTrace::active() {
  if (!SharingConfiguration::traceEnabled()) return false;
  std::lock_guard<std::mutex> guard(setup().mutex);
  return static_cast<bool>(setup().sink);
}

std::int64_t SharingTrace::now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void SharingTrace::session(std::string_view kind, std::string_view detail, std::optional<std::int32_t>) {
  if (!SharingConfiguration::traceEnabled()) return;
  const Sink sink = currentSink();
  if (!sink) return;
  TraceEvent e = event("session");
  e.phase = std::string(kind);
  e.detail = std::string(detail);
  sink(e);
}

void SharingTrace::confirmed(std::string_view lane, std::int32_t seq) {
  if (!SharingConfiguration::traceEnabled()) return;
  const Sink sink = currentSink();
  if (!sink) return;
  TraceEvent e = event("confirmed");
  e.lane = std::string(lane);
  e.seq = seq;
  sink(e);
}

void SharingTrace::received(const kiv::envelope::LaneEnvelope& envelope) {
  if (!SharingConfiguration::traceEnabled()) return;
  const Sink sink = currentSink();
  if (!sink) return;
  TraceEvent e = event("received");
  e.lane = envelope.lane();
  e.seq = envelope.seq();
  e.cipherHash = digestOf(envelope.ciphertext());
  e.size = static_cast<std::int32_t>(std::min<std::size_t>(envelope.ciphertext().size(), INT32_MAX));
  sink(e);
}

void SharingTrace::remoteDuplicate(const kiv::envelope::LaneEnvelope& envelope) {
  if (!SharingConfiguration::traceEnabled()) return;
  const Sink sink = currentSink();
  if (!sink) return;
  received(envelope);
  TraceEvent e = event("applied");
  e.lane = envelope.lane();
  e.seq = envelope.seq();
  e.outcome = "duplicate";
  sink(e);
}

void SharingTrace::describe(const SyncOp& op, std::string_view stage, std::string_view lane,
                            std::int32_t seq) {
  if (!SharingConfiguration::traceEnabled()) return;
  const Sink sink = currentSink();
  if (!sink) return;
  TraceEvent e = event(stage);
  e.series = op.recordId;
  e.lane = std::string(lane);
  e.seq = seq;
  const SharedValue* hiddenValue = changeOf(op, SharedField::HIDDEN);
  const auto* flag = hiddenValue ? hiddenValue->as<SharedValue::Flag>() : nullptr;
  const bool hidden = flag != nullptr && flag->value;
  e.hidden = hidden;
  e.deleted = op.deleted;
  if (op.deleted) {
    const auto title = rememberedTitle(op.recordId);
    e.summary = title ? "delete '" + *title + "'" : "delete " + op.recordId;
  } else {
    const SharedValue* titleValue = changeOf(op, SharedField::TITLE);
    const auto* text = titleValue ? titleValue->as<SharedValue::Text>() : nullptr;
    const std::string title = text ? text->value : (hidden ? "Busy" : "(untitled)");
    rememberTitle(op.recordId, title);
    std::string summary = title;
    const SharedValue* start = changeOf(op, SharedField::START_DATE);
    if (const auto* date = start ? start->as<SharedValue::Date>() : nullptr)
      summary += " \xC2\xB7 " + date->isoDate;
    e.summary = std::move(summary);
  }
  // The hash covers the changes in field-name order, so that it does not depend on the order
  // in which a writer listed them.
  std::vector<std::pair<SharedField, std::optional<SharedValue>>> sorted(op.changes.begin(),
                                                                         op.changes.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first.name() < b.first.name(); });
  SyncOp ordered{op.recordId, op.stamp, {}, op.deleted};
  for (auto& [field, value] : sorted) ordered.changes.put(field, std::move(value));
  e.fieldHash = digestOf(ordered.serialise());
  sink(e);
}

void PartnerEventsWatch::install(std::function<void()> observer) {
  std::lock_guard<std::mutex> guard(setup().mutex);
  setup().partnerObserver = std::move(observer);
}

void PartnerEventsWatch::notify() {
  std::function<void()> observer;
  {
    std::lock_guard<std::mutex> guard(setup().mutex);
    observer = setup().partnerObserver;
  }
  if (observer) observer();
}

}  // namespace vostrelle::sharing::sync
