#include "server/core/live_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavik::server {
namespace {

// The hook runs after the value lock is released: one that reads the
// settings, as the task runner's wake-up does, must see the change and not
// deadlock. A snapshot taken before keeps the value it had.
TEST(LiveSettingsTest, HookSeesChangeAndSnapshotsStay) {
  config::Config initial;
  initial.DescribeIdleWindow = "01:00-05:00";
  LiveSettings settings(initial);
  const config::Config before = settings.Snapshot();

  std::vector<std::string> seen;
  settings.SetOnChange([&] {
    seen.push_back(settings.Read([](const config::Config& c) { return c.DescribeIdleWindow; }));
  });
  settings.Update([](config::Config& c) { c.DescribeIdleWindow = "02:00-06:00"; });

  EXPECT_EQ(seen, std::vector<std::string>{"02:00-06:00"});
  EXPECT_EQ(before.DescribeIdleWindow, "01:00-05:00");
  EXPECT_EQ(settings.Snapshot().DescribeIdleWindow, "02:00-06:00");
}

}  // namespace
}  // namespace tavik::server
