#include "bridge/chooser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/test_support.h"
#include "bridge/dbus.h"
#include "bridge/session_bus.h"

namespace vostrelle::bridge {
namespace {

// What the cases around a chooser's waiting need beyond the C test: a portal that never answers,
// an older portal, and no portal at all.
class ChooserWait : public ::testing::Test {
 protected:
  void SetUp() override {
    test::useScratchHome(scratch_.path());
    setDbusTimeout(std::chrono::seconds(5));
  }
  void TearDown() override { setChooserTimeout(std::chrono::minutes(30)); }

  GVariantPtr portal(const char* method, GVariant* parameters, const char* replyType) {
    GObjectPtr<GDBusConnection> bus = openSessionBus();
    return callMethod(bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                      "org.vostrelle.test.FakePortal", method, parameters,
                      replyType != nullptr ? G_VARIANT_TYPE(replyType) : nullptr);
  }

  // Whether the portal's last request was closed from here, and how many requests it had.
  std::pair<bool, guint> lastRequest() {
    GVariantPtr last = portal("LastRequest", nullptr, "(sa{sv}bu)");
    gboolean closed = FALSE;
    guint count = 0;
    if (last) g_variant_get(last.get(), "(&s@a{sv}bu)", nullptr, nullptr, &closed, &count);
    return {closed != FALSE, count};
  }

  test::ScratchDirectory scratch_;
};

TEST_F(ChooserWait, AChooserNobodyAnswersIsClosedAfterItsTimeout) {
  test::PrivateSessionBus bus(scratch_ / "bus", {{"org.freedesktop.portal.Desktop", FAKE_PORTAL_PROGRAM}});
  ASSERT_TRUE(portal("SetAnswer", g_variant_new("(s)", "silent"), nullptr));
  setChooserTimeout(std::chrono::milliseconds(300));
  EXPECT_EQ(choose(notesFolderChooser()), std::nullopt);
  EXPECT_EQ(lastRequest().second, 1u);
  EXPECT_TRUE(test::eventually([&] { return lastRequest().first; }));
}

// An older portal ignores handle_token and answers on a request path of its own making, which
// the chooser learns only from the portal's reply; the answer may come before that reply.
TEST_F(ChooserWait, AnOlderPortalIsHeardOnThePathItReturns) {
  test::PrivateSessionBus bus(scratch_ / "bus", {{"org.freedesktop.portal.Desktop", FAKE_PORTAL_PROGRAM}});
  ASSERT_TRUE(portal("IgnoreHandleToken", g_variant_new("(b)", TRUE), nullptr));
  const std::string chosen = scratch_ / "Notes";
  ASSERT_TRUE(portal("SetAnswer", g_variant_new("(s)", chosen.c_str()), nullptr));
  EXPECT_EQ(choose(notesFolderChooser()), chosen);
  ASSERT_TRUE(portal("SetAnswer", g_variant_new("(s)", "cancel"), nullptr));
  EXPECT_EQ(choose(calendarFileChooser()), std::nullopt);
  // Answered either way, so neither dialog was closed from here.
  EXPECT_EQ(lastRequest(), std::make_pair(false, 2u));
}

TEST_F(ChooserWait, WithoutAPortalOrABusNothingIsChosen) {
  {
    test::PrivateSessionBus bus(scratch_ / "bus", {});
    EXPECT_EQ(choose(calendarFileChooser()), std::nullopt);
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + scratch_ / "no-bus").c_str(), 1);
  EXPECT_EQ(choose(calendarFileChooser()), std::nullopt);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace vostrelle::bridge
