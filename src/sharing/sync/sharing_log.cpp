#include "sharing/sync/sharing_log.h"

#include <atomic>
#include <memory>

#include "logging/logger.h"

namespace vostrelle::sharing {

namespace {

using Switch = std::function<bool()>;

std::atomic<std::shared_ptr<const Switch>>& traceSwitch() {
  static std::atomic<std::shared_ptr<const Switch>> current{
      std::make_shared<const Switch>([] { return false; })};
  return current;
}

}  // namespace

bool SharingConfiguration::traceEnabled() {
  auto supplier = traceSwitch().load(std::memory_order_acquire);
  return supplier && *supplier && (*supplier)();
}

void SharingConfiguration::setTraceEnabled(std::function<bool()> supplier) {
  traceSwitch().store(std::make_shared<const Switch>(std::move(supplier)), std::memory_order_release);
}

void SharingLog::w(std::string_view message, std::string_view direction) {
  logger::Logger::log(diagnostics::LogLevel::WARNING, logger::LogTags::CALENDAR_SHARING, message, direction);
}

void SharingLog::d(std::string_view message, std::optional<std::string_view> direction) {
  logger::Logger::debug(logger::LogTags::CALENDAR_SHARING, message, direction);
}

std::string SharingLog::shown(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

}  // namespace vostrelle::sharing
