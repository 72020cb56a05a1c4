#include "sharing/relay/mailbox_transport.h"

#include <algorithm>

#include "logging/logger.h"
#include "sharing/relay/relay_framing.h"

namespace vostrelle::sharing::relay {

namespace {

// Calls `fetch` (lane, mark) for each lane whose count exceeds its mark (0 without one), in the
// summaries' order, until it answers false; answers false when it did.
template <typename Fetch>
bool eachLaneBeyond(const LaneMarks& marks, const LaneSummaries& summaries, Fetch fetch) {
  for (const auto& [lane, summary] : summaries) {
    const std::int32_t* found = marks.find(lane);
    const std::int32_t mark = found ? *found : 0;
    if (summary.count > mark && !fetch(lane, mark)) return false;
  }
  return true;
}

}  // namespace

bool MailboxTransport::fetchOpsSince(const LaneMarks& marks, const LaneSummaries& summaries,
                                     const RelayClient::EnvelopeSink& take) {
  return eachLaneBeyond(marks, summaries, [&](const std::string& lane, std::int32_t mark) {
    bool more = true;
    std::int32_t next = mark;
    try {
      client_.streamSince(lane, mark, [&](LaneEnvelope envelope, std::size_t frameSize) {
        next = envelope.seq() + 1;
        return more = take(std::move(envelope), frameSize);
      });
    } catch (const OversizedEnvelope& e) {
      // A frame longer than any envelope is read at: its lane waits there, as it would for a relay
      // that did not answer, and the round goes on with every other lane, its push and the rest.
      logger::Logger::warning(logger::LogTags::RELAY_MAILBOX,
                              "Mailbox: " + logger::Logger::shown(lane) + " cannot be read past seq " +
                                  std::to_string(next) + ": " + e.what() + "; every other lane goes on",
                              "in");
    }
    return more;
  });
}

std::int32_t MailboxTransport::upload(const std::vector<LaneEnvelope>& envelopes) {
  std::vector<const LaneEnvelope*> sorted;
  sorted.reserve(envelopes.size());
  for (const LaneEnvelope& e : envelopes) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    if (a->lane() != b->lane()) return a->lane() < b->lane();
    return a->seq() < b->seq();
  });
  // A list already in order that is all one lane (a device's own ops, as the engine hands them)
  // is uploaded as it is rather than copied into a group of its own.
  bool inOrder = true;
  for (std::size_t k = 0; k < sorted.size() && inOrder; ++k) inOrder = sorted[k] == &envelopes[k];
  std::int32_t uploaded = 0;
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t end = i;
    while (end < sorted.size() && sorted[end]->lane() == sorted[i]->lane()) ++end;
    const bool whole = inOrder && i == 0 && end == sorted.size();
    std::vector<LaneEnvelope> group;
    if (!whole) {
      group.reserve(end - i);
      for (std::size_t k = i; k < end; ++k) group.push_back(*sorted[k]);
    }
    const std::string& lane = sorted[i]->lane();
    const std::int32_t from = sorted[i]->seq();
    if (!client_.uploadBatch(lane, from, whole ? envelopes : group)) {
      logger::Logger::warning(logger::LogTags::RELAY_MAILBOX,
                              "Relay refused " + logger::Logger::shown(lane) + " from " +
                                  std::to_string(from) + ": its copy of the lane diverged",
                              "out");
      throw RelayLaneGap(lane, uploaded);
    }
    uploaded += static_cast<std::int32_t>(end - i);
    i = end;
  }
  return uploaded;
}

}  // namespace vostrelle::sharing::relay
