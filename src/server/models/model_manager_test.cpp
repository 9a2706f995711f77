#include "server/models/model_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/simulated_clock.h"

namespace tavik::server {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds or a generous deadline passes.
template <typename F>
bool EventuallyTrue(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

Progress P(std::string state, int64_t downloaded = 0, int64_t total = 0, std::string note = {}) {
  return Progress{.state = std::move(state), .downloaded = downloaded, .total = total, .error = {},
                  .note = std::move(note)};
}

// An installation the test drives: each prepare waits for its cues (a
// report to pass on, or the result to return) and gives up when its job's
// signal is raised, trying one late report first as an installer would.
class Script {
 public:
  // Set before the first job: a cancelled preparation waits for a Finish.
  bool hold_cancelled = false;

  Result<void> Run(const Context& ctx, const config::Config& cfg, const asrmodels::ProgressFn& report) {
    const std::string id = cfg.ClipModel;
    std::unique_lock lock(mu_);
    ++prepares_[id];
    running_.insert(id);
    cv_.notify_all();
    for (;;) {
      cv_.wait(lock, ctx.token(), [&] { return !cues_[id].empty(); });
      if (cues_[id].empty()) {
        lock.unlock();
        report(P("downloading", 99, 100, "late"));
        lock.lock();
        ++late_[id];
        cv_.notify_all();
        // Held, the worker goes on only when the test says so.
        if (hold_cancelled) {
          cv_.wait(lock, [&] { return !cues_[id].empty(); });
          cues_[id].pop_front();
        }
        running_.erase(id);
        cv_.notify_all();
        return Fail(ErrCanceled);
      }
      Cue cue = std::move(cues_[id].front());
      cues_[id].pop_front();
      if (cue.report) {
        lock.unlock();
        report(*cue.report);
        lock.lock();
        ++delivered_[id];
        cv_.notify_all();
        continue;
      }
      running_.erase(id);
      cv_.notify_all();
      return cue.result;
    }
  }

  // Hands `p` to the job of `id` and waits until it was passed on.
  void Report(const std::string& id, Progress p) {
    std::unique_lock lock(mu_);
    const int before = delivered_[id];
    cues_[id].push_back(Cue{.report = std::move(p), .result = {}});
    cv_.notify_all();
    cv_.wait(lock, [&] { return delivered_[id] > before; });
  }
  void Finish(const std::string& id, Result<void> result = {}) {
    std::lock_guard lock(mu_);
    cues_[id].push_back(Cue{.report = std::nullopt, .result = std::move(result)});
    cv_.notify_all();
  }
  void WaitRunning(const std::string& id) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_.contains(id); });
  }
  // Until the job of `id` has seen its signal and tried its late report.
  void WaitLate(const std::string& id) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return late_[id] > 0; });
  }
  int Prepares(const std::string& id) {
    std::lock_guard lock(mu_);
    return prepares_[id];
  }

 private:
  struct Cue {
    std::optional<Progress> report;
    Result<void> result;
  };
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, std::deque<Cue>> cues_;
  std::map<std::string, int> delivered_, prepares_, late_;
  std::set<std::string> running_;
};

// Readiness by id (cfg.ClipModel), with a count of checks per id.
class Readiness {
 public:
  Result<void> Check(const config::Config& cfg) {
    std::lock_guard lock(mu_);
    ++checks_[cfg.ClipModel];
    if (ready_.contains(cfg.ClipModel)) return {};
    return Fail(Errorf("模型尚未就绪（%s）", cfg.ClipModel));
  }
  void Set(const std::string& id) {
    std::lock_guard lock(mu_);
    ready_.insert(id);
  }
  int Checks(const std::string& id) {
    std::lock_guard lock(mu_);
    return checks_[id];
  }

 private:
  std::mutex mu_;
  std::set<std::string> ready_;
  std::map<std::string, int> checks_;
};

struct ManagerRig {
  Script script;
  Readiness readiness;
  SimulatedClock clock;
  config::Config live;
  std::unique_ptr<ModelManager> manager = std::make_unique<ModelManager>(
      [this](const Context& ctx, const config::Config& cfg, const asrmodels::ProgressFn& report) {
        return script.Run(ctx, cfg, report);
      },
      [this](const config::Config& cfg) { return readiness.Check(cfg); }, ManagedClipModelConfig,
      clock);

  std::pair<Progress, int> Start(const std::string& id) {
    return manager->Start(id, ManagedClipModelConfig(live, id));
  }
  Progress Status(const std::string& id) { return manager->Status(id, live); }
  bool StateBecomes(const std::string& id, const std::string& state) {
    return EventuallyTrue([&] { return Status(id).state == state; });
  }
};

TEST(ModelManagerTest, StartAnswersByTheStateOfTheIdAndTheQueue) {
  ManagerRig rig;
  rig.readiness.Set("usable");
  struct Step {
    std::string id;
    int code;
    std::string state;
    std::string error;
  } const steps[] = {
      {"a", 202, "preparing", ""},  // idle manager: runs at once
      {"a", 202, "preparing", ""},  // running: that job, no second one
      {"usable", 200, "ready", ""},  // usable: no job
      {"b", 202, "queued", ""},
      {"b", 202, "queued", ""},  // queued: that job
      {"c", 202, "queued", ""},
      {"d", 202, "queued", ""},
      {"e", 429, "failed", "下载队列已满，请稍后重试"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.id);
    auto [p, code] = rig.Start(s.id);
    EXPECT_EQ(code, s.code);
    EXPECT_EQ(p, (Progress{.state = s.state, .downloaded = 0, .total = 0, .error = s.error, .note = {}}));
  }
  EXPECT_EQ(rig.Status("e").state, "not_installed");

  rig.script.WaitRunning("a");
  rig.script.Report("a", P("downloading", 10, 100));
  EXPECT_EQ(rig.Start("a"), (std::pair{P("downloading", 10, 100), 202}));

  // One ends, one more fits.
  rig.readiness.Set("a");
  rig.script.Finish("a");
  ASSERT_TRUE(rig.StateBecomes("b", "preparing"));
  EXPECT_EQ(rig.Start("e").second, 202);
  EXPECT_EQ(rig.Status("a").state, "ready");
  EXPECT_EQ(rig.script.Prepares("a"), 1);

  for (const char* id : {"b", "c", "d", "e"}) {
    rig.script.WaitRunning(id);
    rig.script.Finish(id, Fail(Error("坏了")));
  }
  rig.manager->WaitIdleForTesting();
}

TEST(ModelManagerTest, CancelOfTheRunningJobKeepsCancellingUntilItsWorkerEnds) {
  ManagerRig rig;
  rig.script.hold_cancelled = true;
  ASSERT_EQ(rig.Start("a").second, 202);
  ASSERT_EQ(rig.Start("b").second, 202);
  ASSERT_EQ(rig.Start("c").second, 202);
  rig.script.WaitRunning("a");
  rig.script.Report("a", P("downloading", 5, 50));

  EXPECT_EQ(rig.manager->Cancel("a"), P("cancelling", 5, 50));
  // The job is still the one for its id.
  EXPECT_EQ(rig.Start("a"), (std::pair{P("cancelling", 5, 50), 202}));
  // Its worker goes on until the preparation returns; what it reports
  // meanwhile is dropped.
  rig.script.WaitLate("a");
  EXPECT_EQ(rig.Status("a"), P("cancelling", 5, 50));
  EXPECT_EQ(rig.script.Prepares("c"), 0);

  // A queued job leaves at once; the others keep their order.
  EXPECT_EQ(rig.manager->Cancel("b"), P("cancelled"));
  EXPECT_EQ(rig.manager->Cancel("never"), P("not_installed"));

  rig.script.Finish("a");
  rig.script.WaitRunning("c");
  EXPECT_EQ(rig.Status("a"), P("cancelled", 5, 50));
  EXPECT_EQ(rig.Status("b"), P("cancelled"));
  EXPECT_EQ(rig.script.Prepares("b"), 0);
  // An ended job is left alone.
  EXPECT_EQ(rig.manager->Cancel("a"), P("cancelled", 5, 50));

  rig.script.Finish("c", Fail(Error("下载失败")));
  rig.manager->WaitIdleForTesting();
  EXPECT_EQ(rig.Status("c"), (Progress{.state = "failed", .downloaded = 0, .total = 0, .error = "下载失败", .note = {}}));
}

TEST(ModelManagerTest, FailedAndCancelledJobsStayOnRecordUntilReplaced) {
  ManagerRig rig;
  ASSERT_EQ(rig.Start("a").second, 202);
  rig.script.WaitRunning("a");
  rig.script.Report("a", P("validating", 7, 7, "检查文件"));
  rig.script.Finish("a", Fail(Error("缺少 config.json")));
  rig.manager->WaitIdleForTesting();
  const Progress failed{.state = "failed", .downloaded = 7, .total = 7, .error = "缺少 config.json", .note = "检查文件"};
  EXPECT_EQ(rig.Status("a"), failed);

  // Usable now (installed by hand): start answers 200 and makes no job, so
  // the failed one still answers status.
  rig.readiness.Set("a");
  EXPECT_EQ(rig.Start("a"), (std::pair{P("ready"), 200}));
  EXPECT_EQ(rig.Status("a"), failed);
}

TEST(ModelManagerTest, AFinishedJobsFinalCheckDecidesItsEnd) {
  ManagerRig rig;
  ASSERT_EQ(rig.Start("a").second, 202);
  rig.script.WaitRunning("a");
  rig.script.Finish("a");  // prepare succeeds, the model still does not check out
  rig.manager->WaitIdleForTesting();
  const Progress got = rig.Status("a");
  EXPECT_EQ(got.state, "failed");
  EXPECT_EQ(got.error, "模型尚未就绪（a）");
}

TEST(ModelManagerTest, CloseCancelsQueuedJobsAtOnceAndTheRunningOneWhenItsWorkerEnds) {
  ManagerRig rig;
  rig.script.hold_cancelled = true;
  for (const char* id : {"a", "b", "c", "d"}) ASSERT_EQ(rig.Start(id).second, 202);
  rig.script.WaitRunning("a");
  rig.script.Report("a", P("downloading", 1, 9));

  rig.manager->Close();
  for (const char* id : {"b", "c", "d"}) EXPECT_EQ(rig.Status(id), P("cancelled")) << id;
  EXPECT_EQ(rig.Start("e"), (std::pair{Progress{.state = "failed", .downloaded = 0, .total = 0,
                                                 .error = "服务正在关闭", .note = {}},
                                        503}));
  // The running job keeps its last report, later ones dropped, until its
  // worker ends.
  rig.script.WaitLate("a");
  EXPECT_EQ(rig.Status("a"), P("downloading", 1, 9));
  rig.script.Finish("a");
  rig.manager->WaitIdleForTesting();
  EXPECT_EQ(rig.Status("a"), P("cancelled", 1, 9));
  for (const char* id : {"b", "c", "d"}) EXPECT_EQ(rig.script.Prepares(id), 0) << id;
  // Status and cancel keep working.
  EXPECT_EQ(rig.manager->Cancel("a").state, "cancelled");
}

TEST(ModelManagerTest, ReadinessIsCachedPerIdAndSettingsFor30Seconds) {
  ManagerRig rig;
  const auto poll = [&] {
    for (const char* id : {"x", "y"}) (void)rig.Status(id);
  };
  poll();
  poll();
  EXPECT_EQ(rig.readiness.Checks("x"), 1);
  EXPECT_EQ(rig.readiness.Checks("y"), 1);

  rig.clock.Advance(29s);
  poll();
  EXPECT_EQ(rig.readiness.Checks("x"), 1);
  rig.clock.Advance(1s);
  poll();
  EXPECT_EQ(rig.readiness.Checks("x"), 2);

  // Any field of the settings counts, not only the engine's own.
  rig.live.SearchVisualMin = 0.3;
  poll();
  EXPECT_EQ(rig.readiness.Checks("x"), 3);
  EXPECT_EQ(rig.readiness.Checks("y"), 3);
  poll();
  EXPECT_EQ(rig.readiness.Checks("x"), 3);

  // An ended job empties the cache for every id.
  ASSERT_EQ(rig.Start("z").second, 202);
  rig.script.WaitRunning("z");
  rig.readiness.Set("z");
  rig.script.Finish("z");
  rig.manager->WaitIdleForTesting();
  poll();
  EXPECT_EQ(rig.readiness.Checks("x"), 4);
  // A job that ended "ready" answers from a fresh check.
  EXPECT_EQ(rig.Status("z"), P("ready"));
}

TEST(ModelManagerTest, ReportsOfAJobOverwriteAllFiveFields) {
  ManagerRig rig;
  ASSERT_EQ(rig.Start("a").second, 202);
  rig.script.WaitRunning("a");
  rig.script.Report("a", Progress{.state = "downloading", .downloaded = 3, .total = 8, .error = "x", .note = "n"});
  EXPECT_EQ(rig.Status("a"), (Progress{.state = "downloading", .downloaded = 3, .total = 8, .error = "x", .note = "n"}));
  rig.script.Report("a", P("preparing"));
  EXPECT_EQ(rig.Status("a"), P("preparing"));
  rig.script.Finish("a", Fail(Error("停")));
  rig.manager->WaitIdleForTesting();
}

TEST(ModelManagerTest, UnknownIdsFailEachPreparationWithItsOwnWords) {
  struct Case {
    std::string name;
    std::function<Result<void>(const config::Config&)> prepare;
    config::Config cfg;
    std::string want;
  };
  const auto run = [](auto fn) {
    return [fn](const config::Config& cfg) { return fn(Context(), cfg, asrmodels::ProgressFn(), ModelInstallers{}); };
  };
  config::Config embed;
  embed.EmbedBackend = "local";
  embed.EmbedModel = "nope";
  config::Config clip;
  clip.ClipBackend = "local";
  clip.ClipModel = "nope";
  config::Config mm;
  mm.MultimodalModel = "nope";
  const Case cases[] = {
      {"embed", run(PrepareEmbedModel), embed, "未知本地 embedding 模型 \"nope\""},
      {"clip", run(PrepareClipModel), clip, "未知 CLIP 模型 \"nope\""},
      {"multimodal", run(PrepareMultimodalModel), mm, "未知统一多模态模型 \"nope\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> r = c.prepare(c.cfg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(ModelManagerTest, ManagedSettingsChangeOnlyTheEnginesFields) {
  config::Config base;
  base.ASRModelDir = "/custom";
  base.ASRBin = "/bin/sherpa";
  base.ASRBackend = "openai";
  base.EmbedCacheDir = "/e";
  base.ClipCacheDir = "/c";
  base.MultimodalModelDir = "/m";
  base.Addr = "127.0.0.1:1";

  config::Config want = base;
  want.ASRBackend = "local";
  want.ASRLocalModel = "id";
  want.ASRModelDir.clear();
  want.ASRBin.clear();
  EXPECT_EQ(ManagedModelConfig(base, "id"), want);

  want = base;
  want.EmbedBackend = "local";
  want.EmbedModel = "id";
  EXPECT_EQ(ManagedEmbedModelConfig(base, "id"), want);

  want = base;
  want.ClipBackend = "local";
  want.ClipModel = "id";
  EXPECT_EQ(ManagedClipModelConfig(base, "id"), want);

  want = base;
  want.MultimodalBackend = "gemma";
  want.MultimodalModel = "id";
  EXPECT_EQ(ManagedMultimodalModelConfig(base, "id"), want);
}

// Destroying the manager while a job runs raises the job's signal and
// waits for its worker, which must find the manager still whole.
TEST(ModelManagerConcurrencyTest, DestroyedWhileAJobRunsJoinsItsWorker) {
  ManagerRig rig;
  ASSERT_EQ(rig.Start("a").second, 202);
  ASSERT_EQ(rig.Start("b").second, 202);
  rig.script.WaitRunning("a");
  rig.manager.reset();
  EXPECT_EQ(rig.script.Prepares("b"), 0);
}

TEST(ModelManagerConcurrencyTest, PollsStartsAndCancelsRaceJobsThatEnd) {
  ManagerRig rig;
  rig.readiness.Set("r");
  std::atomic<bool> stop{false};
  std::vector<std::jthread> pollers;
  for (int t = 0; t < 3; ++t) {
    pollers.emplace_back([&, t] {
      while (!stop.load()) {
        for (const char* id : {"a", "b", "r"}) (void)rig.Status(id);
        if (t == 0) (void)rig.manager->Cancel("b");
        rig.clock.Advance(1s);
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(rig.Start("a").second, 202);
    (void)rig.Start("b");
    rig.script.WaitRunning("a");
    rig.script.Report("a", P("downloading", round, 20));
    rig.script.Finish("a", round % 2 ? Result<void>() : Fail(Error("x")));
    EventuallyTrue([&] { return rig.Status("a").state != "downloading" && rig.Status("a").state != "preparing"; });
    // "b" is cancelled by the poller, either queued or running.
    rig.script.Finish("b", Fail(Error("y")));
    rig.manager->WaitIdleForTesting();
  }
  stop = true;
  pollers.clear();
  rig.manager->Close();
  rig.manager.reset();
}

}  // namespace
}  // namespace tavik::server
