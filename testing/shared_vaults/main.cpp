// vostrelle-shared-vaults RELAY-URL DIR...: makes a vault in each directory, all of one shared
// calendar, and prints for each the directory, the "set-key" payload that hands its root key
// to a daemon, and the device id, one line each.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "base/base64.h"
#include "testing/shared_vaults/shared_vaults.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vostrelle-shared-vaults RELAY-URL DIR...\n");
    return 64;
  }
  try {
    const auto vaults =
        vostrelle::testing::SharedVaults::create(std::vector<std::string>(argv + 2, argv + argc), argv[1]);
    for (const auto& device : vaults.devices()) {
      std::printf("%s {\"rootKey\":\"%s\",\"keepInKeychain\":false} %s\n", device.directory.c_str(),
                  vostrelle::encodeBase64(device.rootKey).c_str(), device.deviceId.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vostrelle-shared-vaults: %s\n", e.what());
    return 1;
  }
  return 0;
}
