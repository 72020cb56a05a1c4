#include "sharing/sync/sharing_log.h"

#include <atomic>
#include <memory>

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

}  // namespace vostrelle::sharing
