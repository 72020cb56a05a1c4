#include "bridge/chooser.h"

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "bridge/dbus.h"
#include "bridge/session_bus.h"

namespace vostrelle::bridge {
namespace {

// What the cases around a chooser's waiting need beyond the C test: a portal that never answers,
// and no portal at all.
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

  test::ScratchDirectory scratch_;
};

TEST_F(ChooserWait, AChooserNobodyAnswersIsClosedAfterItsTimeout) {
  test::PrivateSessionBus bus(scratch_ / "bus", {{"org.freedesktop.portal.Desktop", FAKE_PORTAL_PROGRAM}});
  ASSERT_TRUE(portal("SetAnswer", g_variant_new("(s)", "silent"), nullptr));
  setChooserTimeout(std::chrono::milliseconds(300));
  EXPECT_EQ(choose(notesFolderChooser()), std::nullopt);
  GVariantPtr last = portal("LastRequest", nullptr, "(sa{sv}bu)");
  ASSERT_TRUE(last);
  gboolean closed = FALSE;
  guint count = 0;
  g_variant_get(last.get(), "(&s@a{sv}bu)", nullptr, nullptr, &closed, &count);
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(test::eventually([&] {
    GVariantPtr again = portal("LastRequest", nullptr, "(sa{sv}bu)");
    g_variant_get(again.get(), "(&s@a{sv}bu)", nullptr, nullptr, &closed, nullptr);
    return closed;
  }));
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
