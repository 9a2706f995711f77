// Helpers for the tests of task execution and source generation: a real
// task runner with the real indexer, a loopback transcription service that
// can hold its replies, deterministic fake engines from the engine cache,
// a real "history.db", a manual clock, and folders of generated videos.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/simulated_clock.h"
#include "config/paths.h"
#include "db/db.h"
#include "history/store.h"
#include "server/core/engine_cache.h"
#include "server/tasks/task_runner.h"
#include "server/tasks/task_test_support.h"
#include "server/test_engines.h"
#include "tests/support/fake_service.h"
#include "tests/support/line_log.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/programs.h"

namespace tavik::server::testing {

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Copies a generated fixture into `dir` as `name`; the copy's path.
inline std::string Place(const Result<std::string>& fixture, const std::string& dir, const std::string& name) {
  EXPECT_TRUE(fixture) << fixture.error().message();
  if (!fixture) return "";
  const std::string to = (std::filesystem::path(dir) / name).string();
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(*fixture, to, std::filesystem::copy_options::overwrite_existing);
  return to;
}

// A video of its own content (so its own id): espeak-ng saying `words`,
// in a sentence long enough for the indexer's frame sampling (2 s).
inline std::string PlaceSpeech(const std::string& dir, const std::string& name, const std::string& words) {
  return Place(testsupport::SpeechVideo("this short test video says " + words + " and then it ends"), dir, name);
}

// The OpenAI-compatible transcription service: one timed segment for every
// file. While held, requests wait for Release.
class Transcriber {
 public:
  Transcriber()
      : svc_([this](const testsupport::RecordedRequest&) {
          std::unique_lock lock(mu_);
          ++arrived_;
          cv_.notify_all();
          cv_.wait(lock, [&] { return !held_; });
          return testsupport::CannedReply{
              .body = R"({"text":"hello world","segments":[{"start":0,"end":1.1,"text":" hello world "}]})"};
        }) {}
  ~Transcriber() { Release(); }  // before the service stops, which waits for its replies

  std::string URL() const { return svc_.url() + "/v1"; }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits until `n` requests in all have arrived.
  bool WaitArrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int arrived_ = 0;
  testsupport::FakeService svc_;  // last: stopped first
};

// A runner on a manual clock (set to the real time at start, so catalogue
// times and the clock agree) with the real indexer behind it.
class ExecRig {
 public:
  explicit ExecRig(bool history = true)
      : clock(std::make_shared<SimulatedClock>(std::chrono::system_clock::now(), date::current_zone())),
        folder(config::ResolvePath(dir.path())) {
    settings.Update([&](config::Config& cfg) {
      cfg.ASRBackend = "openai";
      cfg.ASRBaseURL = speech.URL();
      cfg.ASRModel = "whisper-1";
      cfg.EmbedBackend = "off";
      cfg.ClipBackend = "off";
    });
    if (history) {
      auto opened = history::Store::Open(state.Join("history.db"));
      if (!opened) throw std::runtime_error(opened.error().message());
      hist = std::move(*opened);
    }
    runner = NewTaskRunner(settings, logs.Sink(), engines.get(), clock.get());
    if (hist) runner->SetHistoryStore(hist.get());
  }
  ~ExecRig() {
    speech.Release();
    runner.reset();
  }
  ExecRig(const ExecRig&) = delete;
  ExecRig& operator=(const ExecRig&) = delete;

  void Set(const std::function<void(config::Config&)>& change) {
    settings.Update(change);
    runner->NotifyConfigChanged();
  }

  std::optional<TaskView> View(const std::string& id) const { return runner->ViewForTesting(id); }
  std::string State(const std::string& id) const {
    auto v = View(id);
    return v ? v->state : "(gone)";
  }
  // Waits until the task is done or failed (or gone); its view then.
  std::optional<TaskView> Finish(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(120)) const {
    EXPECT_TRUE(Eventually(
        [&] {
          const std::string s = State(id);
          return s == kStateDone || s == kStateFailed || s == "(gone)";
        },
        limit))
        << id << " is " << State(id);
    return View(id);
  }
  // Waits until the worker has finished whatever it began before: a task
  // submitted now runs only after that has returned, log lines and
  // follow-up submissions included.
  void Barrier() {
    const std::string id = runner->SubmitRemove(folder, folder + "/barrier-none.mp4").ID;
    auto v = Finish(id);
    ASSERT_TRUE(v);
  }
  // Waits until nothing is queued or running.
  bool Idle(std::chrono::seconds limit = std::chrono::seconds(180)) const {
    return Eventually(
        [&] {
          for (const TaskView& v : runner->ViewsForTesting()) {
            if (v.state == kStateQueued || v.state == kStateRunning) return false;
          }
          return true;
        },
        limit);
  }
  std::vector<TaskView> OfKind(std::string_view kind) const {
    std::vector<TaskView> out;
    for (const TaskView& v : runner->ViewsForTesting()) {
      if (v.kind == kind) out.push_back(v);
    }
    return out;
  }
  // Indexes the folder with a folder task (no grid descriptions) and waits.
  void IndexFolder() {
    const std::string id = runner->SubmitFolder(folder, true).ID;
    auto v = Finish(id);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->state, kStateDone) << v->error;
  }
  std::unique_ptr<db::DB> Catalogue() const {
    auto d = db::DB::OpenExisting(db::IndexDBPath(folder));
    EXPECT_TRUE(d) << d.error().message();
    return d ? std::move(*d) : nullptr;
  }
  bool Logged(std::string_view line) const { return logs.Has(line); }
  bool LoggedPrefix(std::string_view prefix) const {
    for (const std::string& l : logs.Lines()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }

  Transcriber speech;
  Journal journal;
  bool fail_text = false;  // set before the first indexing task
  std::unique_ptr<EngineCache> engines = EngineCache::ForTesting(
      {.text = [this](const config::Config&) -> Result<std::unique_ptr<embedding::Embedder>> {
         if (fail_text) return Fail("text engine broken");
         return std::make_unique<FakeText>(journal, "fake-text");
       },
       .clip = [](const config::Config&) -> Result<std::unique_ptr<embedding::VisualEmbedder>> { return nullptr; },
       .multimodal = [](const config::Config&) -> Result<std::unique_ptr<embedding::MultimodalEmbedder>> {
         return nullptr;
       }},
      SystemClock());
  const std::shared_ptr<SimulatedClock> clock;
  LiveSettings settings;
  testsupport::LineLog logs;
  testsupport::TempDir state;  // the history
  testsupport::TempDir dir;    // the folder
  const std::string folder;    // canonical
  std::unique_ptr<history::Store> hist;
  std::unique_ptr<TaskRunner> runner;
};

}  // namespace tavik::server::testing
