// The screen encoder chosen at run time: VA-API's H.264 encoders before openh264, each only when
// its element opens on this machine.

#include <gtest/gtest.h>

#include <set>

#include "desktop/room/encoder.hpp"

namespace tovik_app {
namespace {

TEST(ScreenEncoder, AHardwareEncoderThatOpensComesBeforeOpenh264) {
  struct Case {
    std::set<std::string_view> usable;
    std::optional<std::string_view> factory;
    std::string_view implementation;
    bool hardware;
  } cases[] = {
      {{"vah264enc", "vaapih264enc", "openh264enc"}, "vah264enc", "VA-API (vah264enc)", true},
      {{"vah264lpenc", "openh264enc"}, "vah264lpenc", "VA-API (vah264lpenc)", true},
      {{"vaapih264enc", "openh264enc"}, "vaapih264enc", "VA-API (vaapih264enc)", true},
      {{"openh264enc"}, "openh264enc", "OpenH264", false},
      {{"x264enc"}, std::nullopt, "", false},
      {{}, std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    const auto chosen = choose_screen_encoder([&](std::string_view factory) { return c.usable.contains(factory); });
    ASSERT_EQ(chosen.has_value(), c.factory.has_value()) << (c.factory ? *c.factory : "none");
    if (!chosen) continue;
    EXPECT_EQ(chosen->factory, *c.factory);
    EXPECT_EQ(chosen->implementation, c.implementation);
    EXPECT_EQ(chosen->hardware, c.hardware);
  }
}

}  // namespace
}  // namespace tovik_app
