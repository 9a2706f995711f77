// The model endpoints' starts, cancels and status lists racing each other
// through the assembled service, with installers that hold every job until
// it is cancelled (no network).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/parse.h"
#include "server/models/model_manager.h"
#include "tests/service/service_calls.h"
#include "tests/service/service_fixture.h"
#include "tests/service/wire_client.h"
#include "tests/support/time_limits.h"

namespace tavik::testservice {
namespace {

using namespace std::chrono_literals;

// One kind's routes and the ids the race starts there; an empty id is the
// multimodal default (a body without one).
struct Kind {
  std::string list, download;
  std::vector<std::string> ids;
};

std::string Body(const std::string& id) { return id.empty() ? "{}" : "{\"id\":\"" + id + "\"}"; }

// The installation state of row `id` in a list reply; "<none>" when absent.
std::string StateOf(const json::Value& list, const std::string& id) {
  const json::Value* models = list.Find("models");
  if (models == nullptr || models->if_array() == nullptr) return "<none>";
  for (const json::Value& row : *models->if_array()) {
    if (Str(row.Find("id")) == id) return Str(row.Find("installation")->Find("state"));
  }
  return "<none>";
}

// Counts the jobs an installer runs at once: each kind's queue runs one.
struct Held {
  std::atomic<int> running{0}, most{0}, runs{0};
  Result<void> Run(const Context& ctx) {
    ++runs;
    const int now = ++running;
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    while (!ctx.Done()) std::this_thread::sleep_for(2ms);
    --running;
    return Fail(*ctx.Err());
  }
};

TEST(ModelsAPIConcurrencyTest, StartsCancelsAndListsRaceWithoutLosingAJob) {
  Held embed, multimodal;
  auto svc = MustStart({.configure_server = [&](server::Server& s) {
    server::ModelInstallers with;
    with.embed = [&](const std::string&, const std::string&, const asrmodels::ProgressFn&, const Context& ctx) {
      return embed.Run(ctx);
    };
    with.multimodal = [&](const std::string&, const std::string&, const asrmodels::ProgressFn&,
                          const Context& ctx) { return multimodal.Run(ctx); };
    s.Admin().SetModelInstallersForTesting(with);
  }});
  ASSERT_TRUE(svc);
  const std::string root = svc->dir();
  svc->server().Settings().Update([&](config::Config& c) {
    c.EmbedCacheDir = root + "/embed";
    c.MultimodalModelDir = root + "/mm";
    c.EmbedOnnxLib = std::string(TAVIK_SERVICE_TEST_BIN_DIR) + "/libonnxruntime.so.1";
  });
  const std::vector<Kind> kinds = {
      {"/api/embed-models/status", "/api/embed-models/download",
       {"fast-bge-small-zh-v1.5", "fast-bge-base-en-v1.5", "fast-bge-small-en-v1.5"}},
      {"/api/multimodal-models/status", "/api/multimodal-models/download", {""}},
  };
  // A start finds a job that is still there, a cancelling one included.
  const std::set<std::string> live = {"queued", "preparing", "downloading", "extracting", "verifying", "cancelling"};
  const std::set<std::string> known = {"not_installed", "queued",    "preparing", "downloading", "extracting",
                                       "verifying",     "cancelling", "cancelled", "failed",      "ready"};

  constexpr int kRounds = 4;
  std::mutex mu;  // guards faults
  std::vector<std::string> faults;
  auto fault = [&](std::string what) {
    std::lock_guard lock(mu);
    faults.push_back(std::move(what));
  };
  std::atomic<int> writers_left{3};
  std::atomic<int> starts{0}, cancels{0};
  {
    std::vector<std::jthread> threads;
    // Two starters post every id each round; a start of a running or queued
    // id finds its job.
    for (int s = 0; s < 2; ++s) {
      threads.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
          for (const Kind& k : kinds) {
            for (const std::string& id : k.ids) {
              WireReply r = Do(*svc, {.method = "POST", .target = k.download, .body = Body(id)});
              const std::string state = r.status == 202 ? Str(Parsed(r).Find("state")) : "";
              if (r.status != 202 || !live.contains(state)) {
                fault("start " + id + ": " + std::to_string(r.status) + " " + r.body);
              }
              ++starts;
            }
          }
        }
        --writers_left;
      });
    }
    // One canceller cancels every id each round, racing the starters.
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        for (const Kind& k : kinds) {
          for (const std::string& id : k.ids) {
            WireReply r = Do(*svc, {.method = "DELETE", .target = k.download, .body = Body(id)});
            if (r.status != 200 || !known.contains(Str(Parsed(r).Find("state")))) {
              fault("cancel " + id + ": " + std::to_string(r.status) + " " + r.body);
            }
            ++cancels;
          }
        }
      }
      --writers_left;
    });
    // Two readers list both kinds while the others write.
    for (int l = 0; l < 2; ++l) {
      threads.emplace_back([&] {
        while (writers_left > 0) {
          for (const Kind& k : kinds) {
            WireReply r = Do(*svc, {.target = k.list});
            if (r.status != 200) {
              fault("list: " + std::to_string(r.status) + " " + r.body);
              continue;
            }
            const json::Value list = Parsed(r);
            for (const std::string& id : k.ids) {
              if (id.empty()) continue;
              if (!known.contains(StateOf(list, id))) fault("list " + id + ": " + r.body);
            }
          }
        }
      });
    }
  }
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  EXPECT_EQ(starts.load(), 2 * kRounds * 4);
  EXPECT_EQ(cancels.load(), kRounds * 4);
  EXPECT_LE(embed.most.load(), 1);
  EXPECT_LE(multimodal.most.load(), 1);

  // Cancelling everything that is still accepted ends every job, and the
  // queues take a new start afterwards.
  for (const Kind& k : kinds) {
    for (const std::string& id : k.ids) {
      ASSERT_EQ(Do(*svc, {.method = "DELETE", .target = k.download, .body = Body(id)}).status, 200);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + testsupport::Limit(60s);
  auto settled = [&] {
    if (embed.running.load() != 0 || multimodal.running.load() != 0) return false;
    const json::Value list = Parsed(Do(*svc, {.target = kinds[0].list}));
    for (const std::string& id : kinds[0].ids) {
      const std::string state = StateOf(list, id);
      if (state != "cancelled" && state != "not_installed") return false;
    }
    return true;
  };
  while (!settled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(settled());
  const int runs_before = embed.runs.load();
  WireReply again = Do(*svc, {.method = "POST", .target = kinds[0].download, .body = Body(kinds[0].ids[0])});
  ASSERT_EQ(again.status, 202) << again.body;
  while (embed.runs.load() == runs_before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(embed.runs.load(), runs_before + 1);
  ASSERT_EQ(Do(*svc, {.method = "DELETE", .target = kinds[0].download, .body = Body(kinds[0].ids[0])}).status, 200);
}

}  // namespace
}  // namespace tavik::testservice
