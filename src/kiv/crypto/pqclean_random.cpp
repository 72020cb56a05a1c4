#include "kiv/crypto/pqclean_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace vostrelle::kiv {
namespace {

struct Draws {
  const std::uint8_t* next = nullptr;
  std::size_t remaining = 0;
  bool scripted = false;
  bool failed = false;
  bool watched = false;
};

thread_local Draws draws;

bool fromSystem(std::uint8_t* out, std::size_t n) noexcept {
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool fromScript(std::uint8_t* out, std::size_t n) noexcept {
  if (n > draws.remaining) return false;
  std::memcpy(out, draws.next, n);
  draws.next += n;
  draws.remaining -= n;
  return true;
}

}  // namespace

RandomDraws::RandomDraws() noexcept : RandomDraws(ByteView(), false) {}

RandomDraws::RandomDraws(ByteView script) noexcept : RandomDraws(script, true) {}

RandomDraws::RandomDraws(ByteView script, bool scripted) noexcept : second_(draws.watched) {
  if (second_) return;
  draws = Draws{script.data(), script.size(), scripted, false, true};
}

RandomDraws::~RandomDraws() {
  if (!second_) draws = Draws{};
}

std::size_t RandomDraws::remaining() const noexcept {
  return second_ ? 0 : draws.remaining;
}

bool RandomDraws::failed() const noexcept {
  return second_ || draws.failed;
}

}  // namespace vostrelle::kiv

extern "C" int PQCLEAN_randombytes(std::uint8_t* output, std::size_t n) {
  using namespace vostrelle::kiv;
  if (n == 0) return 0;
  if (draws.scripted ? fromScript(output, n) : fromSystem(output, n)) return 0;
  // Defined bytes for a library that goes on regardless; the watcher refuses what it makes.
  std::memset(output, 0, n);
  draws.failed = true;
  return -1;
}
