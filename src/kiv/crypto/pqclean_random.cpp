#include "kiv/crypto/pqclean_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vostrelle::kiv {
namespace {

struct Script {
  const std::uint8_t* next = nullptr;
  std::size_t remaining = 0;
  bool active = false;
};

thread_local Script script;

[[noreturn]] void fail(const char* why) noexcept {
  std::fprintf(stderr, "post-quantum random bytes: %s\n", why);
  std::abort();
}

void fromSystem(std::uint8_t* out, std::size_t n) noexcept {
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(std::strerror(errno));
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

}  // namespace

ScriptedRandomBytes::ScriptedRandomBytes(ByteView bytes) noexcept {
  if (script.active) fail("scripts do not nest");
  script = Script{bytes.data(), bytes.size(), true};
}

ScriptedRandomBytes::~ScriptedRandomBytes() {
  script = Script{};
}

std::size_t ScriptedRandomBytes::remaining() const noexcept {
  return script.remaining;
}

}  // namespace vostrelle::kiv

extern "C" int PQCLEAN_randombytes(std::uint8_t* output, std::size_t n) {
  using vostrelle::kiv::script;
  if (n == 0) return 0;
  if (!script.active) {
    vostrelle::kiv::fromSystem(output, n);
    return 0;
  }
  if (n > script.remaining) vostrelle::kiv::fail("scripted bytes exhausted");
  std::memcpy(output, script.next, n);
  script.next += n;
  script.remaining -= n;
  return 0;
}
