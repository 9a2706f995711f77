/*
 * Calls the log endpoints' handlers directly, first without a hub and then over an in-memory hub
 * holding three known entries. The expected results follow from the entries' order and sequence
 * numbers, so adding an entry to the fixture changes most of the expected pages and totals.
 * Listing and clearing are checked through the parsed JSON page, the export through its headers
 * and raw text.
 */
#include "server/admin/logs_api.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logstore/hub.h"
#include "platform/http/testing/recorder.h"
#include "platform/http/testing/request.h"
#include "platform/json/parse.h"
#include "platform/log/writer.h"
#include "tests/support/must.h"

namespace tavik::server {
namespace {

using http::testing::MakeRequest;
using http::testing::Recorder;
using testsupport::Must;

// With no hub, listing and clearing share this reply. The collections are an empty array and an
// empty object, not null.
constexpr std::string_view kEmptyPage = R"({"logs":[],"total":0,"counts":{},"boot_seq":0,"persisted":false})" "\n";

TEST(LogsWithoutHubTest, EmptyPagesAndAnEmptyExport) {
  LogsAPI api(nullptr);
  Recorder list, cleared, exported;
  api.List(list, *MakeRequest({.target = "/api/logs?level=error"}));
  api.Clear(cleared, *MakeRequest({.method = "DELETE", .target = "/api/logs"}));
  api.Export(exported, *MakeRequest({.target = "/api/logs/export"}));
  EXPECT_EQ(list.body, kEmptyPage);
  EXPECT_EQ(cleared.body, kEmptyPage);
  EXPECT_EQ(exported.status(), 200);
  EXPECT_EQ(exported.body, "");
  EXPECT_EQ(exported.header().Get("Content-Type"), "text/plain; charset=utf-8");
}

// An in-memory hub with three entries, numbered 1 to 3: info, warn, error.
class LogsAPITest : public ::testing::Test {
 protected:
  // All three entries carry the same instant, so the newest-first order of a page cannot come from
  // the time; it has to follow the order in which they were handled.
  void SetUp() override {
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    for (const auto& [level, msg] : std::vector<std::pair<log::Level, std::string>>{
             {log::Level::kInfo, "alpha start"}, {log::Level::kWarn, "beta slow"}, {log::Level::kError, "gamma Alpha"}}) {
      ASSERT_TRUE(hub_->Handle(log::Record{at, level, msg, {}}).has_value());
    }
  }

  // The messages of the page, newest first, and its total.
  std::pair<std::vector<std::string>, int64_t> Page(const Recorder& w) {
    json::Value v = Must(json::Parse(w.body));
    std::vector<std::string> msgs;
    for (const json::Value& e : *v.Find("logs")->if_array()) msgs.emplace_back(e.Find("msg")->AsString());
    return {msgs, *v.Find("total")->ToInt64()};
  }

  std::shared_ptr<logstore::Hub> hub_ = std::make_shared<logstore::Hub>(
      logstore::HubOptions{.clock = nullptr, .errors = std::make_shared<log::StringWriter>()});
  LogsAPI api_{hub_.get()};
};

TEST_F(LogsAPITest, QueryParametersBecomeTheFilter) {
  struct Case {
    std::string query;
    std::vector<std::string> want;
    int64_t want_total;
  };
  // The level list drops the blank after its comma, and the search is trimmed and ignores case, so
  // " ALPHA " finds both "alpha start" and "gamma Alpha". The since bound is exclusive: 2 leaves
  // only entry 3. The last limit is larger than an int and is clamped to INT_MAX instead of
  // wrapping.
  const std::vector<Case> cases = {
      {"", {"gamma Alpha", "beta slow", "alpha start"}, 3},
      {"?level=warn,%20error", {"gamma Alpha", "beta slow"}, 2},
      {"?q=%20ALPHA%20", {"gamma Alpha", "alpha start"}, 2},
      {"?since=2", {"gamma Alpha"}, 1},
      // The total is of the whole filter, the page of its slice.
      {"?limit=1&offset=1", {"beta slow"}, 3},
      // What is no positive number is no bound.
      {"?limit=-5&offset=x&since=-1", {"gamma Alpha", "beta slow", "alpha start"}, 3},
      {"?limit=99999999999999", {"gamma Alpha", "beta slow", "alpha start"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Recorder w;
    api_.List(w, *MakeRequest({.target = "/api/logs" + c.query}));
    ASSERT_EQ(w.status(), 200);
    EXPECT_EQ(Page(w), std::pair(c.want, c.want_total)) << w.body;
  }
}

// Entries 1 and 3 match "alpha", and the export lists them in that order, the reverse of a page.
TEST_F(LogsAPITest, ExportSpoolsTheFilteredLinesOldestFirst) {
  Recorder w;
  api_.Export(w, *MakeRequest({.target = "/api/logs/export?q=alpha&limit=1"}));
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
  const std::string disposition(w.header().Get("Content-Disposition"));
  // The middle of the file name is the current local time, so only its fixed ends are compared.
  EXPECT_TRUE(disposition.starts_with(R"(attachment; filename="tavik-logs-)")) << disposition;
  EXPECT_TRUE(disposition.ends_with(R"(.log")")) << disposition;
  // Paging is ignored: both matches, one line each.
  const size_t first_end = w.body.find('\n');
  ASSERT_NE(first_end, std::string::npos) << w.body;
  EXPECT_TRUE(w.body.substr(0, first_end).ends_with("alpha start")) << w.body;
  EXPECT_TRUE(w.body.ends_with("[错误] gamma Alpha\n")) << w.body;
  EXPECT_EQ(std::count(w.body.begin(), w.body.end(), '\n'), 2);
}

TEST_F(LogsAPITest, ClearAnswersTheEmptiedFirstPage) {
  Recorder w;
  // The level in the query is no filter for clearing: the info and warn entries go too, and the
  // unfiltered page in the reply shows a total of 0.
  api_.Clear(w, *MakeRequest({.method = "DELETE", .target = "/api/logs?level=error"}));
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(Page(w), std::pair(std::vector<std::string>{}, int64_t{0}));
  // Clearing does not restart the numbering. This entry comes after number 3, so since=3 still
  // finds it; numbered from 1 again, it would be hidden from a client polling with its last
  // number.
  ASSERT_TRUE(hub_->Handle(log::Record{{}, log::Level::kInfo, "after", {}}).has_value());
  Recorder after;
  api_.List(after, *MakeRequest({.target = "/api/logs?since=3"}));
  EXPECT_EQ(Page(after), std::pair(std::vector<std::string>{"after"}, int64_t{1}));
}

}  // namespace
}  // namespace tavik::server
