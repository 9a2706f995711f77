// The task list, clearing and retry racing the submissions of the
// assembled service, over loopback HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/parse.h"
#include "server/tasks/task_view.h"
#include "tests/service/service_calls.h"
#include "tests/service/service_fixture.h"
#include "tests/service/wire_client.h"
#include "tests/support/time_limits.h"

namespace tavik::testservice {
namespace {

using namespace std::chrono_literals;

// Every task id a reply names: the page's rows or the retry's new task.
std::vector<std::string> PageIDs(const json::Value& page) {
  std::vector<std::string> ids;
  const json::Value* rows = page.Find("tasks");
  if (rows == nullptr || rows->if_array() == nullptr) return ids;
  for (const json::Value& row : *rows->if_array()) ids.push_back(Str(row.Find("id")));
  return ids;
}

// The disabled plugin's kind has no runner, so each of its tasks fails as
// soon as it starts, and each failure may be retried: submissions, retries,
// clears and pages all touch the runner's table at once.
TEST(TasksAPIConcurrencyTest, PagesRetriesAndClearsRaceSubmissions) {
  auto svc = MustStart({});
  ASSERT_TRUE(svc);
  TestPlugin& beta = svc->plugin("beta");
  const std::string kind = beta.job_kind();
  constexpr int kSubmitters = 2, kPerSubmitter = 15, kListers = 2;

  std::mutex mu;  // guards created and seen
  std::set<std::string> created;
  std::set<std::string> seen;
  std::atomic<int> submitters_left{kSubmitters};
  std::atomic<int> accepted_retries{0}, refused_retries{0}, clears{0}, listers_acted{0};
  // On a loaded machine the racing threads may start late: a submitter
  // ends only once each of them has acted, so every kind of call overlaps
  // the submissions at least once.
  auto all_acted = [&] {
    return clears > 0 && accepted_retries + refused_retries > 0 && listers_acted == kListers;
  };
  std::vector<std::string> faults;  // guarded by mu
  auto fault = [&](std::string what) {
    std::lock_guard lock(mu);
    faults.push_back(std::move(what));
  };
  auto created_ids = [&] {
    std::lock_guard lock(mu);
    return std::vector<std::string>(created.begin(), created.end());
  };

  {
    std::vector<std::jthread> threads;
    for (int s = 0; s < kSubmitters; ++s) {
      threads.emplace_back([&, s] {
        for (int i = 0; i < kPerSubmitter; ++i) {
          auto ref = beta.host()->SubmitTask(
              {.Kind = kind, .Folder = "/f/" + std::to_string(s), .Path = std::to_string(i), .Target = ""});
          if (!ref) {
            fault("submit: " + ref.error().message());
            continue;
          }
          std::lock_guard lock(mu);
          if (!created.insert(ref->ID).second) faults.push_back("id given twice: " + ref->ID);
        }
        if (!testsupport::WaitUntil(all_acted, 60s)) fault("a racing thread never acted");
        --submitters_left;
      });
    }
    // Retries every task made so far until the submitters are done. A
    // refusal names the task: gone (cleared meanwhile) or not failed yet.
    threads.emplace_back([&] {
      while (submitters_left > 0) {
        for (const std::string& id : created_ids()) {
          WireReply r = Do(*svc, {.method = "POST", .target = "/api/tasks/" + id + "/retry"});
          if (r.status == 400 && r.body.find(id) != std::string::npos) {
            ++refused_retries;
            continue;
          }
          if (r.status != 200) {
            fault("retry " + id + ": " + std::to_string(r.status) + " " + r.body);
            continue;
          }
          const std::string again = Str(Parsed(r).Find("task_id"));
          ++accepted_retries;
          std::lock_guard lock(mu);
          if (!created.insert(again).second) faults.push_back("retry reused an id: " + again);
        }
      }
    });
    threads.emplace_back([&] {
      while (submitters_left > 0) {
        WireReply r = Do(*svc, {.method = "POST", .target = "/api/tasks/clear"});
        const json::Value reply = Parsed(r);
        const json::Value* cleared = reply.Find("cleared");
        if (r.status != 200 || cleared == nullptr || cleared->if_int() == nullptr || *cleared->if_int() < 0) {
          fault("clear: " + std::to_string(r.status) + " " + r.body);
        }
        ++clears;
      }
    });
    for (int l = 0; l < kListers; ++l) {
      threads.emplace_back([&, l] {
        const std::string target = l == 0 ? "/api/tasks?kind=" + kind : "/api/tasks?state=failed&limit=5&offset=2";
        bool acted = false;
        while (submitters_left > 0) {
          WireReply r = Do(*svc, {.target = target});
          if (!acted) {
            acted = true;
            ++listers_acted;
          }
          if (r.status != 200) {
            fault("list: " + std::to_string(r.status) + " " + r.body);
            continue;
          }
          const json::Value page = Parsed(r);
          const std::vector<std::string> ids = PageIDs(page);
          const std::set<std::string> distinct(ids.begin(), ids.end());
          const json::Value* total = page.Find("total");
          if (distinct.size() != ids.size()) fault("a page named one task twice: " + r.body);
          if (total == nullptr || total->if_int() == nullptr || *total->if_int() < static_cast<int64_t>(ids.size())) {
            fault("a page with more rows than its total: " + r.body);
          }
          if (l == 1 && ids.size() > 5) fault("a page past its limit: " + r.body);
          std::lock_guard lock(mu);
          seen.insert(ids.begin(), ids.end());
        }
      });
    }
  }
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  EXPECT_GT(clears.load(), 0);
  EXPECT_GT(accepted_retries.load() + refused_retries.load(), 0);

  // Everything that was accepted exists once: the submissions and the
  // retries; the pages named nothing else.
  const std::vector<std::string> all = created_ids();
  EXPECT_EQ(all.size(), static_cast<size_t>(kSubmitters * kPerSubmitter + accepted_retries.load()));
  for (const std::string& id : seen) EXPECT_TRUE(std::binary_search(all.begin(), all.end(), id)) << id;

  // Once every task has failed, a clear leaves none of them behind.
  const auto deadline = std::chrono::steady_clock::now() + testsupport::Limit(60s);
  auto finished = [&] {
    for (const std::string& id : all) {
      auto v = svc->server().Tasks().ViewForTesting(id);
      if (v && v->state != "failed") return false;
    }
    return true;
  };
  while (!finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(finished());
  ASSERT_EQ(Do(*svc, {.method = "POST", .target = "/api/tasks/clear"}).status, 200);
  const json::Value page = Parsed(Do(*svc, {.target = "/api/tasks?kind=" + kind}));
  EXPECT_EQ(Enc(page.Find("total")), "0");
  EXPECT_TRUE(PageIDs(page).empty());
}

}  // namespace
}  // namespace tavik::testservice
