#include "daemon/daemon_spec.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/test_support.h"

namespace vostrelle::daemon {
namespace {

using namespace std::chrono_literals;
using test::errorMessageOf;
using test::kNoError;

class NamedJob : public DaemonJob {
 public:
  explicit NamedJob(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::vector<Trigger> triggers() const override { return {}; }
  void run(const JobContext&) override {}

 private:
  std::string name_;
};

TEST(DaemonSpecTest, IdMustBeReverseDns) {
  const std::string prefix = "daemon id must be reverse-DNS letters, digits, dots and dashes: ";
  struct Case {
    std::string id;
    bool accepted;
  };
  const Case cases[] = {
      {"app.vostrelle.notes-sync", true},
      {"AB-1.C2", true},
      {"a.b", true},
      {"nodot", false},
      {".a.b", false},
      {"a.b.", false},
      {"a..b", false},
      {"a.b_c", false},
      {"a.b c", false},
      {"a.\xC3\xA9", false},
      {"", false},
      {"a.b\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorMessageOf([&] { DaemonSpec(c.id, "x", {}, {}); }), c.accepted ? kNoError : prefix + c.id)
        << c.id;
  }
}

TEST(DaemonSpecTest, JobNamesAndCommandsAreChecked) {
  EXPECT_EQ(
      errorMessageOf([] {
        DaemonSpec("a.b", "x", {std::make_shared<NamedJob>("sync"), std::make_shared<NamedJob>("sync")}, {});
      }),
      "job names must be unique");
  for (const char* builtIn : {"status", "run", "pause", "resume", "stop"}) {
    EXPECT_EQ(errorMessageOf([&] {
                DaemonSpec("a.b", "x", {}, {{builtIn, [](const auto& p) { return p; }}});
              }),
              "a daemon command cannot replace a built-in one");
  }
  EXPECT_EQ(errorMessageOf([] {
              DaemonSpec("a.b", "", {}, {{"Status", [](const auto& p) { return p; }}});
            }),
            kNoError);
}

TEST(TriggerTest, EveryNeedsAPositiveIntervalAndTriggersHaveTextForms) {
  EXPECT_EQ(errorMessageOf([] { Trigger::Every(0s, 1s); }), "interval must be positive");
  EXPECT_EQ(errorMessageOf([] { Trigger::Every(-1ms, 1s); }), "interval must be positive");
  EXPECT_EQ(errorMessageOf([] { Trigger::Every(1ns, -5s); }), kNoError);
  EXPECT_EQ(Trigger(Trigger::AtStart{}).toString(), "AtStart");
  EXPECT_EQ(Trigger(Trigger::Every(60s, 1500ms)).toString(), "Every(interval=60s, initialDelay=1500ms)");
  EXPECT_EQ(Trigger(Trigger::PathChanged{"/n/Events", 3s}).toString(),
            "PathChanged(path=/n/Events, settle=3s)");
  EXPECT_EQ(Trigger(Trigger::Every(60s, 1s)), Trigger(Trigger::Every(60s, 1s)));
  EXPECT_NE(Trigger(Trigger::Every(60s, 1s)), Trigger(Trigger::Every(60s, 2s)));
  EXPECT_NE(Trigger(Trigger::AtStart{}), Trigger(Trigger::PathChanged{"", 0s}));
}

}  // namespace
}  // namespace vostrelle::daemon
