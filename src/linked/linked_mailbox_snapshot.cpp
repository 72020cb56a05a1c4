// LinkedMailbox: co-device snapshots into the engine, and compaction of the lanes they cover.
#include <exception>
#include <string>

#include "base/errors.h"
#include "kiv/crypto/crypto_exception.h"
#include "linked/linked_mailbox.h"
#include "logging/logger.h"
#include "sharing/relay/http_client.h"
#include "sharing/relay/relay_exception.h"
#include "sharing/snapshot/co_device_snapshot.h"
#include "sharing/snapshot/snapshot_transfer.h"
#include "sharing/sync/sync_exception.h"

namespace vostrelle::linked {

using logger::Logger;
using logger::LogTags;
using sharing::sync::SyncEngine;

namespace {

// What went wrong, in words that never quote the snapshot: a decoder's message may carry a
// piece of the decrypted text, so only the relay's and the transport's own messages are shown.
std::string failureKind(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const sharing::relay::HttpException& e) {
    return std::string("the relay did not answer: ") + e.what();
  } catch (const sharing::relay::RelayException& e) {
    return std::string("the relay refused: ") + e.what();
  } catch (const kiv::CryptoException&) {
    return "it did not open";
  } catch (const sharing::sync::SyncException&) {
    return "the engine did not take it";
  } catch (const std::invalid_argument&) {
    return "it did not decode";
  } catch (const std::exception&) {
    return "it failed";
  } catch (...) {
    return "it failed";
  }
}

void logFailure(const std::string& line, const std::exception_ptr& error) {
  Logger::error(LogTags::CALENDAR_SHARING, line + " (" + failureKind(error) + ")");
}

}  // namespace

bool LinkedMailbox::restoreKept(SyncEngine& engine) {
  if (!keeper_) return false;
  const auto kept = keeper_->kept();
  if (!kept) return false;
  try {
    restore_(kept->plaintext, engine);
  } catch (const std::exception&) {
    logFailure(label_ + ": could not restore the kept snapshot", std::current_exception());
    return false;
  }
  restoredGeneration_ = kept->generation;
  compactAgainstKeptSnapshot(engine);
  return true;
}

bool LinkedMailbox::collectNewerSnapshot(sharing::relay::RelayClient& client, SyncEngine& engine,
                                         std::optional<std::int32_t> generation) {
  if (!generation || *generation <= restoredGeneration_) return false;
  auto keys = store_.calendarKeys();
  if (!keys) return false;
  const auto calendarId = store_.preferences().calendarId();
  if (!calendarId) return false;

  std::optional<Bytes> plaintext;
  const bool restored = sharing::relay::toleratingFailure(
      [&] {
        // The kept generation guards against a replayed older snapshot; after a move to a new slot
        // the relay's generations start again, so only this mailbox's restored one counts then.
        std::optional<std::int32_t> kept;
        if (restoredGeneration_ != 0) kept = restoredGeneration_;
        sharing::snapshot::SnapshotTransfer transfer(client, crypto_, std::move(*keys), *calendarId, kept);
        plaintext = transfer.open(*generation);
        if (plaintext) restore_(*plaintext, engine);
      },
      [&](const std::exception&) {
        logFailure(label_ + ": could not restore the phone's snapshot", std::current_exception());
      });
  if (!restored || !plaintext) return false;
  if (keeper_) {
    try {
      keeper_->keep({*generation, *plaintext});
    } catch (const std::exception&) {
      // The engine holds it already; the relay still has it for the next start.
      logFailure(label_ + ": could not keep the phone's snapshot", std::current_exception());
    }
  }
  restoredGeneration_ = *generation;
  compactAgainstKeptSnapshot(engine);
  return true;
}

void LinkedMailbox::compactAgainstKeptSnapshot(SyncEngine& engine) {
  if (!keeper_) return;
  const auto kept = keeper_->kept();
  if (!kept) return;
  try {
    const auto snapshot = sharing::snapshot::CoDeviceSnapshotCodec::decode(kept->plaintext);
    const auto compacted = engine.lock().withLock([&] { return engine.compactAgainst(snapshot.checkpoint); });
    if (!compacted.empty()) {
      std::string starts;
      for (const auto& [lane, start] : compacted) {
        if (!starts.empty()) starts += ", ";
        starts += lane + "=" + std::to_string(start);
      }
      Logger::debug(LogTags::CALENDAR_SHARING,
                    "Engine: compacted " + std::to_string(compacted.size()) + " lane(s), now starting at {" +
                        starts + "}",
                    "in");
    }
  } catch (const std::exception&) {
    logFailure(label_ + ": compaction failed; the lanes are as they were", std::current_exception());
  }
}

}  // namespace vostrelle::linked
