// The engine-log endpoints through the assembled service, over a real hub
// with its logs.db.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "base/format.h"
#include "doctor/test_support.h"
#include "logstore/hub.h"
#include "platform/json/parse.h"
#include "platform/json/record.h"
#include "platform/log/handler.h"
#include "tests/service/service_calls.h"
#include "tests/service/service_fixture.h"
#include "tests/service/wire_client.h"

namespace tavik::testservice {
namespace {

// Checks the engine-log endpoints by sending real HTTP requests to a running service and comparing
// the replies with what its hub holds. The fixture fills the hub with a fixed pattern of records,
// so the expected counts, levels and texts can be worked out from a record's number alone. Page
// replies are compared with the same query put to the hub directly, and export replies with lines
// rebuilt from the fixture's start time. A last test runs without the fixture, because it needs a
// service that has no hub.
std::string Local(std::chrono::system_clock::time_point t, const char* format) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// What the date program says the local time is, in the export name's form.
std::string DateNow() {
  FILE* p = ::popen("date +%Y%m%d-%H%M%S", "r");
  // An empty result cannot slip through: the export test requires its second reading to sort at or
  // after the stamp in the file name, which an empty string never does.
  if (p == nullptr) return "";
  char buf[64] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Repeats the level choice made in SetUp, so the two must change together. Record 7 is a warn (7 %
// 3 = 1) and record 1199 an error (1199 % 3 = 2).
const char* LevelOf(int i) { return i % 3 == 0 ? "info" : i % 3 == 1 ? "warn" : "error"; }

class LogsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto svc = Service::Start({});
    ASSERT_TRUE(svc.has_value()) << svc.error().message();
    svc_ = std::move(*svc);
    hub_ = svc_->log_hub();
    ASSERT_NE(hub_, nullptr);
    // 1,200 records of three levels, a second apart, oldest first; a
    // debug record, which the hub never keeps.
    t0_ = std::chrono::system_clock::now() - std::chrono::hours(2);
    // The records span twenty minutes from two hours ago, so all lie in the past, and each level
    // gets 400 of them.
    for (int i = 0; i < 1200; ++i) {
      const log::Level level = i % 3 == 0 ? log::Level::kInfo : i % 3 == 1 ? log::Level::kWarn : log::Level::kError;
      std::string msg = Sprintf("record %04d", i);
      // Marks twelve records, 7 to 1107. Their levels cycle warn, error, info, which leaves four
      // of each.
      if (i % 100 == 7) msg += " Error Found";
      ASSERT_TRUE(hub_->Handle({.time = t0_ + std::chrono::seconds(i), .level = level, .message = msg, .attrs = {}}));
    }
    ASSERT_TRUE(hub_->Handle({.time = t0_, .level = log::Level::kDebug, .message = "debug", .attrs = {}}));
  }

  // A failed encoding gives an empty string, which then differs from the JSON line the endpoint
  // sends.
  std::string Page(const logstore::Filter& f) {
    Result<std::string> text = json::Marshal(hub_->Query(f), {.escape_html = true});
    return text ? *text + "\n" : "";
  }

  std::unique_ptr<Service> svc_;
  // Borrowed from svc_, so it must not be used once the service is gone.
  logstore::Hub* hub_ = nullptr;
  std::chrono::system_clock::time_point t0_;
};

TEST_F(LogsApiTest, QueryRowsBecomeTheFilter) {
  Result<json::Value> first = json::Parse(Do(*svc_, {.target = "/api/logs?limit=1"}).body);
  ASSERT_TRUE(first);
  // The sequence number is read from the service rather than assumed, so the since case below
  // holds wherever numbering starts.
  const int64_t newest = *(*first->Find("logs")->if_array())[0].Find("seq")->ToInt64();
  struct Case {
    std::string query;
    logstore::Filter filter;
    size_t logs;  // entries on the page
  };
  // Unusable numbers fall back to the default page of 200, and a limit of 5000 is cut to 1000.
  // Offset 1195 leaves only 5 of 1200 records for a limit of 7. The since bound is exclusive:
  // newest - 3 yields three entries. Of a repeated level parameter the first counts.
  const std::vector<Case> cases = {
      {"", {}, 200},
      {"?limit=5000", {.Limit = 5000}, 1000},
      {"?limit=0", {}, 200},
      {"?limit=-3", {}, 200},
      {"?limit=ten", {}, 200},
      {"?limit=7&offset=1195", {.Limit = 7, .Offset = 1195}, 5},
      {"?offset=-1", {}, 200},
      {"?since=" + std::to_string(newest - 3), {.SinceSeq = newest - 3}, 3},
      {"?since=0", {}, 200},
      {"?since=-4", {}, 200},
      {"?since=x1", {}, 200},
      {"?level=%20warn%20,%20error%20,", {.Levels = {"warn", "error"}}, 200},
      {"?level=error&level=info&limit=1000", {.Levels = {"error"}, .Limit = 1000}, 400},
      {"?level=,,", {}, 200},
      {"?q=%20ERROR%20&limit=1000", {.Q = "ERROR", .Limit = 1000}, 12},
      {"?q=error&level=warn", {.Levels = {"warn"}, .Q = "error"}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    WireReply r = Do(*svc_, {.target = "/api/logs" + c.query});
    ASSERT_EQ(r.status, 200);
    // Both sides come from the same hub, so this pins how the query is parsed; the literal count
    // below also pins what the hub returns.
    EXPECT_EQ(r.body, Page(c.filter));
    Result<json::Value> v = json::Parse(r.body);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Find("logs")->if_array()->size(), c.logs);
  }
  // The level filter leaves the counts alone.
  Result<json::Value> v = json::Parse(Do(*svc_, {.target = "/api/logs?level=warn,error"}).body);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::Marshal(*v->Find("counts")).value_or(""), R"({"error":400,"info":400,"warn":400})");
  // The total does follow the level filter, 400 + 400, and is not limited to the 200 entries on
  // the page.
  EXPECT_EQ(v->Find("total")->ToInt64(), 800);
  EXPECT_EQ(*v->Find("persisted")->if_bool(), true);
}

TEST_F(LogsApiTest, ExportOldestFirstUnderALocalTimeName) {
  // The name's stamp is taken between two readings of the clock. Its fixed-width digits make
  // string order the same as time order.
  const std::string before = DateNow();
  WireReply r = Do(*svc_, {.target = "/api/logs/export?level=error,warn&q=found&limit=1&offset=5",
                           .headers = {{"Accept-Encoding", "gzip"}}});
  const std::string after = DateNow();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("content-type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r.Has("content-encoding"));
  // Needs a named string, since the match results point into it and are read after the regex call.
  const std::string disposition = r.Get("content-disposition");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(disposition, m, std::regex(R"re(attachment; filename="tavik-logs-(\d{8}-\d{6})\.log")re")))
      << disposition;
  EXPECT_LE(before, m[1].str());
  EXPECT_GE(after, m[1].str());

  // "Error Found" is on every hundredth record from 7 on; of those only the
  // warn and error ones, and neither limit nor offset applies.
  std::string want;
  for (int i = 7; i < 1200; i += 100) {
    // Drops 207, 507, 807 and 1107, so eight lines are expected, starting with record 0007.
    if (std::string(LevelOf(i)) == "info") continue;
    want += Local(t0_ + std::chrono::seconds(i), "%Y-%m-%d %H:%M:%S") +
            (std::string(LevelOf(i)) == "warn" ? " [警告] " : " [错误] ") + Sprintf("record %04d Error Found\n", i);
  }
  EXPECT_EQ(r.body, want);

  WireReply all = Do(*svc_, {.target = "/api/logs/export"});
  ASSERT_EQ(all.status, 200);
  // One line per record: the export is not held to the 1000 entries a page may have.
  EXPECT_EQ(std::count(all.body.begin(), all.body.end(), '\n'), 1200);
  EXPECT_TRUE(all.body.starts_with(Local(t0_, "%Y-%m-%d %H:%M:%S") + " [信息] record 0000\n"));
  EXPECT_TRUE(all.body.ends_with(" [错误] record 1199\n"));
}

TEST_F(LogsApiTest, ClearThenOnlyNewerRecords) {
  WireReply r = Do(*svc_, {.method = "DELETE", .target = "/api/logs?level=warn"});
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with(R"({"logs":[],"total":0,"counts":{},"boot_seq":)")) << r.body;
  EXPECT_TRUE(r.body.ends_with(R"(,"persisted":true})" "\n")) << r.body;
  // The level in the DELETE query has no effect: everything is cleared and the reply is the
  // unfiltered page.
  EXPECT_EQ(r.body, Page({}));
  ASSERT_TRUE(hub_->Handle({.time = std::chrono::system_clock::now(), .level = log::Level::kWarn, .message = "after", .attrs = {}}));
  Result<json::Value> v = json::Parse(Do(*svc_, {.target = "/api/logs"}).body);
  ASSERT_TRUE(v);
  const json::Array& logs = *v->Find("logs")->if_array();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Find("msg")->AsString(), "after");
  EXPECT_EQ(logs[0].Find("level")->AsString(), "warn");
  EXPECT_EQ(Do(*svc_, {.target = "/api/logs/export"}).body.find("record"), std::string::npos);
}

TEST_F(LogsApiTest, AnExportThatCannotBeSpooledIsAServerError) {
  // The service runs in this process, so the changed variable reaches it; it must stay set until
  // the reply is in.
  doctor::testing_support::ScopedEnv env({{"TMPDIR", svc_->dir() + "/no-such-dir"}});
  WireReply r = Do(*svc_, {.target = "/api/logs/export"});
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("导出日志失败: ")) << r.body;
  // With a download name, a browser would save the error text as if it were the log.
  EXPECT_FALSE(r.Has("content-disposition"));
  EXPECT_EQ(r.Get("content-type"), "text/plain; charset=utf-8");
}

TEST(LogsWithoutHubTest, TheEmptyPageAndAnEmptyExport) {
  auto svc = Service::Start({.log_hub = false});
  ASSERT_TRUE(svc.has_value()) << svc.error().message();
  const std::string empty = R"({"logs":[],"total":0,"counts":{},"boot_seq":0,"persisted":false})" "\n";
  EXPECT_EQ(Do(**svc, {.target = "/api/logs?level=error"}).body, empty);
  // Clearing without a hub is no error and answers with the same empty page.
  EXPECT_EQ(Do(**svc, {.method = "DELETE", .target = "/api/logs"}).body, empty);
  WireReply r = Do(**svc, {.target = "/api/logs/export"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Get("content-type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r.Has("content-disposition"));
}

}  // namespace
}  // namespace tavik::testservice
