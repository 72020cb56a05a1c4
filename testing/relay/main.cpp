// The test relay as its own process: prints the port it bound on its first line, then serves
// until it is sent SIGTERM or SIGINT. "--port N" binds N (to come back on the port a relay
// that was stopped had); without it, a free port.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "testing/relay/test_relay.h"

int main(int argc, char** argv) {
  int port = 0;
  if (argc == 3 && std::strcmp(argv[1], "--port") == 0) {
    port = std::atoi(argv[2]);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--port N]\n", argv[0]);
    return 64;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    vostrelle::testing::TestRelay relay(port);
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
