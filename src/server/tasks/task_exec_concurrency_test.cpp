#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "server/tasks/task_exec_test_support.h"

namespace tavik::server {
namespace {

using namespace std::chrono_literals;
using testing::ExecRig;
using testing::PlaceSpeech;

// The indexer's workers log and report finished videos from several
// threads while views read, settings change and the per-video callbacks
// submit source generation: every path takes its locks in order, and the
// callbacks submit only after letting the configuration lock go.
TEST(TaskExecConcurrencyTest, IndexerCallbacksViewsAndSettingsMeet) {
  ExecRig rig;
  rig.Set([](config::Config& c) {
    c.IndexConcurrency = 2;
    c.AutoDescribe = true;
    c.DescribeIdleLimitIndex = false;
  });
  // Source generation waits outside a window that shuts now out.
  const auto local = date::make_zoned(date::current_zone(), rig.clock->Now()).get_local_time();
  const int hour = static_cast<int>(date::hh_mm_ss(local - date::floor<date::days>(local)).hours().count());
  rig.Set([&](config::Config& c) { c.DescribeIdleWindow = Sprintf("%02d:00-%02d:00", (hour + 2) % 24, (hour + 3) % 24); });

  std::vector<std::string> files;
  for (const char* w : {"one", "two"}) files.push_back(PlaceSpeech(rig.folder, std::string(w) + ".mp4", w));
  for (const char* w : {"three", "four"}) PlaceSpeech(rig.folder, std::string("more/") + w + ".mp4", w);

  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      (void)rig.runner->Views("");
      (void)rig.runner->ViewsPage({.States = {"running"}, .Limit = 5});
      (void)rig.runner->ActiveIndexByFolder(rig.folder).Sig();
      (void)rig.runner->HasActiveDescribe(rig.folder, "x");
      (void)rig.runner->CountsByState();
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread settings([&] {
    bool level = false;
    while (!stop) {
      rig.Set([&](config::Config& c) { c.VisualLevel = level ? "frame" : "grid"; });
      level = !level;
      std::this_thread::sleep_for(1ms);
    }
  });
  for (const std::string& f : files) rig.runner->SubmitFile(rig.folder, f, true);
  rig.runner->SubmitFolder(rig.folder, true);
  EXPECT_TRUE(testing::Eventually(
      [&] {
        for (const TaskView& v : rig.runner->ViewsForTesting()) {
          if (v.kind != "describe" && (v.state == "queued" || v.state == "running")) return false;
        }
        return true;
      },
      300s));
  rig.Barrier();  // the folder run's follow-up submissions are made
  stop = true;
  reader.join();
  settings.join();

  int indexed = 0;
  for (const TaskView& v : rig.runner->ViewsForTesting()) {
    if (v.kind == "describe" || v.kind == "remove") continue;
    EXPECT_EQ(v.state, "done") << v.id << " " << v.error;
    indexed += static_cast<int>(v.progress.done);
  }
  EXPECT_EQ(indexed, 4);
  // One per video, each once: the folder run's pass merged into the file
  // tasks' queued ones.
  EXPECT_EQ(rig.OfKind("describe").size(), 4u);
}

}  // namespace
}  // namespace tavik::server
