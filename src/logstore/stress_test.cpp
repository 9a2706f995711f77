// Heavy logging from many threads while pages are read, the log is exported
// and cleared, and the hub closes underneath. Meant for ThreadSanitizer as
// much as for the checks below.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "logstore/hub.h"
#include "platform/log/logger.h"
#include "platform/log/writer.h"
#include "platform/sqlite/connection.h"
#include "platform/sqlite/test_support.h"

namespace tavik::logstore {
namespace {

using sqlite::testing::Must;
using sqlite::testing::QueryInt;
using sqlite::testing::QueryText;
using sqlite::testing::TempDir;

// Together these make 32000 records, so the main thread's halfway mark is 16000.
constexpr int kLoggers = 8;
constexpr int kPerLogger = 4000;

// The ASSERT macros return from this helper only, so a caller's loop goes on after a failed page.
// A limit of zero or less is checked as kDefaultLimit, and a larger one is capped at kMaxLimit.
void CheckPage(const Page& page, const Filter& filter) {
  const int limit = filter.Limit <= 0 ? kDefaultLimit : std::min(filter.Limit, kMaxLimit);
  ASSERT_LE(page.Logs.size(), static_cast<size_t>(limit));
  ASSERT_GE(page.Total, 0);
  for (size_t i = 1; i < page.Logs.size(); ++i) {
    ASSERT_GT(page.Logs[i - 1].Seq, page.Logs[i].Seq) << "page not newest first at " << i;
  }
  for (const Entry& e : page.Logs) {
    // Only the first level is compared, so a filter passed here should name at most one.
    if (!filter.Levels.empty()) {
      ASSERT_EQ(e.Level, filter.Levels.front());
    }
    ASSERT_GT(e.Seq, filter.SinceSeq);
  }
}

TEST(StressTest, LoggingFromManyThreadsDuringQueryExportClearAndClose) {
  TempDir dir;
  const std::string path = dir.File("logs.db");
  auto errors = std::make_shared<log::StringWriter>();
  auto hub = std::make_shared<Hub>(HubOptions{.clock = nullptr, .errors = errors});
  ASSERT_TRUE(hub->AttachDB(path).has_value());

  std::atomic<int64_t> logged{0};
  std::atomic<bool> stop_readers{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < kLoggers; ++t) {
    // The loop variable t is copied because it changes while the threads run. Everything else is
    // captured by reference, so the threads must be joined before these locals go away.
    loggers.emplace_back([&, t] {
      log::Logger logger(hub);
      for (int i = 0; i < kPerLogger; ++i) {
        // The test for 7 comes first, so i = 0 and i = 35 take the error branch although 5 divides
        // them too.
        if (i % 7 == 0) {
          logger.Error("❌ 失败", {{"thread", t}, {"i", i}});
        } else if (i % 5 == 0) {
          logger.Info("⚠️ 降级", {{"thread", t}});
        } else {
          logger.Info("✅ 完成", {{"i", i}});
        }
        logged.fetch_add(1);
      }
    });
  }

  std::vector<std::thread> readers;
  readers.emplace_back([&] {
    const Filter filters[] = {{}, {.Levels = {"error"}, .Limit = 50}, {.Q = "完成", .Limit = 1000, .Offset = 10}};
    for (int round = 0; !stop_readers.load(); ++round) {
      const Filter& f = filters[round % 3];
      CheckPage(hub->Query(f), f);
      Page since = hub->Query({});
      if (!since.Logs.empty()) {
        // The front entry is the newest, so the filter asks for about the last 20 records plus
        // those logged since. Early on the bound may be negative, which excludes nothing.
        const Filter after{.SinceSeq = since.Logs.front().Seq - 20};
        CheckPage(hub->Query(after), after);
      }
    }
  });
  readers.emplace_back([&] {
    for (int round = 0; !stop_readers.load(); ++round) {
      log::StringWriter out;
      ASSERT_TRUE(hub->Export(out, {.Levels = {"warn"}}).has_value());
      if (round % 4 == 3) {
        ASSERT_TRUE(hub->Clear().has_value());
      }
    }
  });

  while (logged.load() < kLoggers * kPerLogger / 2) std::this_thread::yield();
  // The readers are still running here, and the loggers may have up to half their records left, so
  // calls keep arriving during and after the close.
  ASSERT_TRUE(hub->Close().has_value());
  for (std::thread& t : loggers) t.join();
  stop_readers = true;
  for (std::thread& t : readers) t.join();

  Page after = hub->Query({.Limit = 1000});
  EXPECT_FALSE(after.Persisted);
  CheckPage(after, {.Limit = 1000});
  EXPECT_EQ(errors->Contents(), "");

  sqlite::Connection conn = Must(sqlite::Connection::Open(path));
  EXPECT_EQ(QueryText(conn, "PRAGMA integrity_check"), "ok");
  // Only an upper bound can be checked, since Clear runs at unpredictable moments and Close may
  // come before the last records.
  EXPECT_LE(QueryInt(conn, "SELECT COUNT(*) FROM logs"), kLoggers * kPerLogger);
}

}  // namespace
}  // namespace tavik::logstore
