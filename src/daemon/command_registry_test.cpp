#include "daemon/command_registry.h"

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace vostrelle::daemon {
namespace {

ControlResponse answering(std::string payload) {
  return ControlResponse{.ok = true, .error = {}, .status = {}, .payload = std::move(payload)};
}

TEST(CommandRegistryTest, FindsByExactNameAndRefusesASecondCommandOfOneName) {
  CommandRegistry registry;
  registry.add("status", [](const ControlRequest&) { return answering("built-in"); });
  registry.add("echo", [](const ControlRequest& request) { return answering(request.payload.value_or("")); });

  const auto* echo = registry.find("echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ((*echo)(ControlRequest{.op = "echo", .job = {}, .payload = "hi"}).payload, "hi");
  EXPECT_EQ(registry.find("Status"), nullptr);
  EXPECT_EQ(registry.find("statu"), nullptr);
  EXPECT_EQ(registry.find(""), nullptr);

  EXPECT_EQ(test::errorMessageOf([&] {
              registry.add("status", [](const ControlRequest&) { return answering("replacement"); });
            }),
            "control operation registered twice: status");
  EXPECT_EQ((*registry.find("status"))(ControlRequest{.op = "status", .job = {}, .payload = {}}).payload,
            "built-in");
}

}  // namespace
}  // namespace vostrelle::daemon
