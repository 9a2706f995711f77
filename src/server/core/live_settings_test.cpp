#include "server/core/live_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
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

// The write half of an edit: the value changes, and the hook runs, only
// after a save that succeeded or was not asked for; a failed save keeps the
// value and answers the admin API's text with the saver's error.
TEST(LiveSettingsTest, SaveThenApplyGoesLiveOnlyAfterASave) {
  struct Case {
    const char* name;
    std::function<Result<void>()> save;
    bool apply;
    std::string error;  // empty: succeeds
    std::string window;
  };
  const Case cases[] = {
      {"saved", [] { return Result<void>(); }, true, "", "02:00-06:00"},
      {"no saver", nullptr, true, "", "02:00-06:00"},
      {"save refused", [] { return Result<void>(Fail("磁盘已满")); }, true, "保存失败，原配置保持不变: 磁盘已满",
       "01:00-05:00"},
      {"saved, nothing to apply", [] { return Result<void>(); }, false, "", "01:00-05:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config initial;
    initial.DescribeIdleWindow = "01:00-05:00";
    LiveSettings settings(initial);
    int changes = 0;
    settings.SetOnChange([&] { ++changes; });
    const Result<void> got = settings.Edit([&] {
      return settings.SaveThenApply(c.save, c.apply ? [](config::Config& v) { v.DescribeIdleWindow = "02:00-06:00"; }
                                                    : std::function<void(config::Config&)>());
    });
    EXPECT_EQ(got ? "" : got.error().message(), c.error);
    EXPECT_EQ(settings.Snapshot().DescribeIdleWindow, c.window);
    EXPECT_EQ(changes, c.window == "02:00-06:00" ? 1 : 0);
  }
}

}  // namespace
}  // namespace tavik::server
