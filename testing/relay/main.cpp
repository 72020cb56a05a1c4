// The test relay as its own process: prints the port it bound on its first line, then serves
// until it is sent SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <exception>

#include "testing/relay/test_relay.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    vostrelle::testing::TestRelay relay;
    std::printf("%d\n", relay.port());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "test relay: %s\n", e.what());
    return 1;
  }
  return 0;
}
