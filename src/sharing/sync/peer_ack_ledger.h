// `PeerAckLedger`: how far the partner device has confirmed this device's own lane, kept in
// the shared calendar's preferences through the load and save functions it is built with.
// It caches nothing: every query loads afresh. Used by the mailbox round only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace vostrelle::sharing::sync {

class PeerAckLedger {
 public:
  // Lane name -> the number of that lane's ops the partner confirmed (the next seq it expects).
  using Marks = std::map<std::string, std::int32_t>;

  PeerAckLedger(std::string lane, std::function<Marks()> load, std::function<void(const Marks&)> save)
      : lane_(std::move(lane)), load_(std::move(load)), save_(std::move(save)) {}

  const std::string& lane() const noexcept { return lane_; }
  Marks load() const { return load_(); }
  void save(const Marks& marks) const { save_(marks); }

  // Whether the stored mark of this ledger's lane (0 when absent) is at least the given mark
  // of that lane (0 when absent); other lanes do not count.
  bool covers(const Marks& marks) const;

 private:
  std::string lane_;
  std::function<Marks()> load_;
  std::function<void(const Marks&)> save_;
};

}  // namespace vostrelle::sharing::sync
