/*
 * Drives one runner from many threads at once and checks what must hold whatever the interleaving.
 * The submitters derive folder, file and video from the round number, so their requests collide
 * with each other and with the purger's. The threads share only the rig and two atomic flags. The
 * submitters finish first, then a flag stops the loops, and only after that does Close run and the
 * end state get read.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "obs/metrics.h"
#include "server/tasks/task_runner.h"
#include "server/tasks/task_test_support.h"

namespace tavik::server {
namespace {

using testing::Rig;
using testing::RigOptions;

// Eight submitters, a purger, a settings writer and a reader share one
// runner, then Close ends it with work still queued. Run under
// ThreadSanitizer too; afterwards every task has ended and nothing waits.
TEST(TaskRunnerConcurrencyTest, SubmittersPurgesSettingsAndClose) {
  // The rig's clock stands at 14:00, outside this window, so automatic describe tasks can park
  // while it is set.
  Rig rig(RigOptions{.window = "00:00-06:00"});
  rig.runner->RegisterTask("side_job", true, nullptr);
  rig.exec.on_start = [](const TaskExecution& run) {
    run.log("working");
    run.set_report(Report{.Total = 1, .Done = 1, .Files = {{run.task.Path, "done", ""}}});
  };

  constexpr int kSubmitters = 8;
  constexpr int kRounds = 250;
  std::atomic<bool> bad_snapshot{false};
  std::atomic<bool> stop{false};
  // A dropped best-effort submission answers with a default snapshot, which has no ID and is let
  // through. Other answers must read queued or failed, never running.
  auto check = [&](const TaskSnapshot& s) {
    if (!s.ID.empty() && s.State != "queued" && s.State != "failed") bad_snapshot = true;
  };

  std::vector<std::jthread> threads;
  for (int t = 0; t < kSubmitters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string folder = Sprintf("/v%d", i % 3);
        const std::string file = Sprintf("%s/d%d/%d.mp4", folder, t % 2, i % 20);
        // Adding t spreads the work: in round 0 the submitters take cases 0 to 7, in round 1 cases
        // 1 to 8.
        switch ((t + i) % 9) {
          case 0: check(rig.runner->SubmitFile(folder, file, i % 2 == 0)); break;
          case 1: check(rig.runner->SubmitFolder(folder, false)); break;
          // 30 is a multiple of 3, so a video keeps its folder here: vid8 comes up in rounds 8 and
          // 38, both in /v2, where case 5 and the purger look for it too.
          case 2: check(rig.runner->Submit(Rig::DescribeTask(folder, Sprintf("vid%d", i % 30), "x.mp4", false,
                                                             i % 5 == 0)));
                  break;
          case 3: check(rig.runner->SubmitBestEffort(Rig::DescribeTask(folder, Sprintf("vid%d", i % 40)))); break;
          case 4: check(rig.runner->SubmitRemove(folder, file)); break;
          case 5: (void)rig.runner->TryPromoteIdleDescribe(folder, Sprintf("vid%d", i % 30), i % 2 == 0); break;
          case 6: {
            Task side;
            side.Kind = "side_job";
            side.Folder = folder;
            side.Target = Sprintf("%d", i);
            side.State = "queued";
            check(rig.runner->Submit(std::move(side)));
            break;
          }
          case 7: check(rig.runner->SubmitRescanManual(folder, false)); break;
          case 8: check(rig.runner->SubmitRemoveDir(folder, Sprintf("%s/d%d", folder, t % 2))); break;
        }
      }
    });
  }
  std::jthread purger([&] {
    for (int i = 0; !stop; ++i) {
      const std::string folder = Sprintf("/v%d", i % 3);
      if (i % 2 == 0) {
        rig.runner->PurgeTasksForFile(folder, Sprintf("%s/d0/%d.mp4", folder, i % 20), Sprintf("vid%d", i % 30));
      } else {
        rig.runner->PurgeTasksForDir(folder, Sprintf("%s/d1", folder));
      }
      std::this_thread::yield();
    }
  });
  std::jthread settings([&] {
    for (int i = 0; !stop; ++i) {
      rig.SetWindow(i % 2 == 0 ? "" : "00:00-06:00");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::jthread reader([&] {
    while (!stop) {
      (void)rig.runner->ViewsForTesting();
      (void)obs::defaultRegistry().Text();
      std::this_thread::yield();
    }
  });

  // Joined before stop is set, so the purger, the settings writer and the reader overlap all of
  // the submissions.
  for (int t = 0; t < kSubmitters; ++t) threads[t].join();
  stop = true;
  purger.join();
  settings.join();
  reader.join();
  rig.runner->Close();

  EXPECT_FALSE(bad_snapshot);
  EXPECT_TRUE(rig.runner->IdleWaitingForTesting().empty());
  for (const TaskView& v : rig.runner->ViewsForTesting()) {
    SCOPED_TRACE(v.id);
    EXPECT_TRUE(v.state == "done" || v.state == "failed") << v.state;
  }
}

}  // namespace
}  // namespace tavik::server
