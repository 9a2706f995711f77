// The ad-sync MCP tools in the assembled service, called by the MCP SDK's
// own client after listTools, so every structured result is also checked
// against the tool's advertised output schema.
#include <chrono>
#include <thread>

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include "adsync/manager_test_support.h"
#include "adsync/plugin.h"
#include "adsync/tools.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"
#include "platform/process/process.h"
#include "tests/service/service_calls.h"
#include "tests/service/service_fixture.h"
#include "tests/support/fake_platform.h"
#include "tests/support/time_limits.h"

namespace tavik::testservice {
namespace {

using namespace std::chrono_literals;
using adsync::testing::Account;
using adsync::testing::ProviderScript;
using adsync::testing::ScriptedFactory;

// Calls the ad-sync tools through a Node process that talks to the service's /mcp endpoint, and
// compares the replies with metrics whose sums can be worked out by hand. ToolsRig scripts assets,
// ads and daily rows and starts the service; Sync() has to succeed before the tools have rows to
// return. CallTools turns the process output into a Session whose results keep the order of the
// output lines, so the tests address them by index. kAssets has to stay above 50, or the default
// row limit would cut nothing off.
constexpr int kAssets = 55;

// Today minus `back` days as the sync's own clock sees local dates.
std::string Day(int back) {
  const Clock& clock = SystemClock();
  const auto local = clock.ToLocal(clock.Now());
  // Flooring to whole days first makes the subtraction step over calendar days, month ends
  // included: one day back from 2024-03-01 is 2024-02-29.
  const date::year_month_day ymd(date::floor<date::days>(local) - date::days(back));
  return Sprintf("%04d-%02d-%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()));
}

// The SDK client's lines: the tool list first, then one per call.
struct Session {
  json::Value tools;
  std::vector<json::Value> results;
  // The complete process output, kept for the messages of failed expectations.
  std::string raw;
};

// `calls` is the text of a JSON array and goes to the script as one argument.
Session CallTools(const std::string& url, const std::string& calls) {
  // The script path is relative to kTests. Error output is merged into the same text, so a stray
  // message from Node shows up below as a line that is not JSON.
  process::Command cmd{.program = kNodeDir + "/node",
                       .args = {"service/adsync_tools.mjs", url, calls},
                       .dir = kTests,
                       .env = {{"NO_COLOR", "1"}},
                       .output = process::Output::kCombined};
  process::Outcome out = process::Run(cmd, Context().WithTimeout(testsupport::Limit(std::chrono::minutes(2))));
  Session s;
  s.raw = out.stdout_text;
  // ASSERT macros need a void function, so a failed run is only recorded and the lines that did
  // arrive are still parsed.
  EXPECT_TRUE(out.ok()) << out.stdout_text;
  for (const std::string& line : strings::Split(out.stdout_text, "\n")) {
    if (line.empty()) continue;
    Result<json::Value> v = json::Parse(line);
    if (!v) {
      ADD_FAILURE() << "not JSON: " << line;
      continue;
    }
    // Only the first line with a "tools" key is the list; once s.tools is set, a later line
    // holding such a key counts as a result.
    if (const json::Value* t = v->Find("tools"); t != nullptr && s.tools.is_null()) {
      s.tools = *t;
    } else {
      s.results.push_back(std::move(*v));
    }
  }
  return s;
}

// A missing key and a value that is not a string both give "", so a check for "" can't tell them
// apart.
std::string Text(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Find(key);
  return f && f->is_string() ? std::string(*f->if_string()) : "";
}

// Gives -1 for a missing key or a value that does not convert, which no metric in these tests
// uses.
int64_t Int(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Find(key);
  return f ? f->ToInt64().value_or(-1) : -1;
}

// Returns a reference into `result`, which therefore has to outlive it. When the structured
// content or the array is missing, the shared empty array stands in, so callers check the size
// before they index.
const json::Array& Items(const json::Value& result, std::string_view key) {
  static const json::Array none;
  const json::Value* s = result.Find("structured");
  const json::Value* a = s ? s->Find(key) : nullptr;
  return a && a->is_array() ? *a->if_array() : none;
}

// The tests compare this text literally, so the order of the keys matters to them.
std::string Dump(const json::Value& v) { return json::Serialize(v).value_or("?"); }

// The pointer leads into `tools` and lasts only as long as that value; null means no tool has the
// name.
const json::Value* ToolNamed(const json::Value& tools, std::string_view name) {
  if (!tools.is_array()) return nullptr;
  for (const json::Value& t : *tools.if_array()) {
    if (Text(t, "name") == name) return &t;
  }
  return nullptr;
}

// Clicks are fixed at 1 because no expectation here looks at them.
adsync::AdInsight Metrics(std::string ad, std::string date, int64_t impressions, int64_t cost, int64_t views) {
  adsync::AdInsight r;
  r.AdID = std::move(ad);
  r.Date = std::move(date);
  r.Impressions = impressions;
  r.Clicks = 1;
  r.CostMicros = cost;
  r.VideoViews = views;
  return r;
}

// A Meta account whose scripted provider finds kAssets video assets "v<i>",
// each used by ad "a<i>" of campaign "c1". Ad a<i> spent (i+1) units today
// with i+1 video views; a0 also spent 1 micro on each of the 34 days
// before, and 20 days ago had 1000 views.
struct ToolsRig {
  // Members are destroyed in reverse order, so the service goes before the file server and the
  // target folder it works with.
  testsupport::TempDir target;
  testsupport::FakePlatform files;
  std::shared_ptr<ProviderScript> script = std::make_shared<ProviderScript>();
  std::unique_ptr<Service> svc;
  // Borrowed from svc; stays null when the service did not start.
  adsync::adsyncPlugin* plugin = nullptr;

  explicit ToolsRig(bool enabled = true) {
    adsync::Discovery found;
    std::vector<adsync::AdInsight> rows;
    for (int i = 0; i < kAssets; ++i) {
      const std::string n = std::to_string(i);
      found.assets.push_back(
          adsync::AssetRef{"v" + n, "video", "V" + n, "", json::Object{{"duration", i}}});
      // Ad and asset pair up one to one, so an asset's totals are those of its single ad.
      found.ads.push_back(adsync::Ad{"a" + n, "Ad " + n, "ACTIVE", "c1", "Campaign", "", {"v" + n}});
      files.Push("/v" + n, {.body = "creative bytes " + n});
      script->sources["v" + n] = adsync::Source{files.url() + "/v" + n, "", "mp4"};
      // Costs are in micros: ad a3 gets 4 * 1,000,000 = 4,000,000.
      rows.push_back(Metrics("a" + n, Day(0), 100, (i + 1) * 1'000'000LL, i + 1));
    }
    // Together with today's row this gives a0 35 days of data, more than the 30-day window, so the
    // tests can see where the window cuts. The cost of 1 micro a day is too small to lift v0 in
    // the ranking by spend.
    for (int back = 1; back < 35; ++back) {
      rows.push_back(Metrics("a0", Day(back), 1, 1, back == 20 ? 1000 : 0));
    }
    script->discovery = found;
    script->insights = rows;

    ServiceOptions o;
    // The disabled case names adsync in the Disabled list and leaves Enabled empty.
    o.plugins = enabled ? daemoncfg::PluginsConfig{.Enabled = {"adsync"}, .Disabled = {"beta"}}
                        : daemoncfg::PluginsConfig{.Enabled = {}, .Disabled = {"beta", "adsync"}};
    o.adsync.Accounts = {Account("acct", "meta", target.path())};
    const auto section = std::make_shared<const daemoncfg::AdSyncConfig>(o.adsync);
    o.extra_plugin = [section](adsync::SectionSaver save) -> std::unique_ptr<plugin::Plugin> {
      adsync::Globals g;
      g.GoogleVideo = "reference";
      return std::make_unique<adsync::adsyncPlugin>(g, section, std::move(save));
    };
    auto started = Service::Start(std::move(o));
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return;
    }
    svc = std::move(*started);
    // The cast is unchecked and relies on the factory above building nothing but an adsyncPlugin.
    // The pointer is used on the next line with adsync disabled too.
    plugin = static_cast<adsync::adsyncPlugin*>(svc->extra_plugin());
    plugin->manager()->SetProviderFactory(ScriptedFactory(script));
  }

  std::string url() const { return svc->base_url() + "/mcp"; }

  // Runs one sync through the side queue; false unless it ends "done".
  bool Sync() {
    // Meant for one call per rig: the loop accepts any adsync task that is done, so the view of an
    // earlier run would satisfy it.
    plugin->manager()->tick();
    for (auto end = std::chrono::steady_clock::now() + testsupport::Limit(60s); std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms)) {
      for (const server::TaskView& v : svc->server().Tasks().ViewsForTesting()) {
        if (v.kind != "adsync") continue;
        if (v.state == "done") return true;
        // A failed run ends the wait with its own error text instead of running into the time
        // limit.
        if (v.state == "failed") {
          ADD_FAILURE() << v.error;
          return false;
        }
      }
    }
    return false;
  }
};

std::string Sha256Sum(const std::string& file) {
  process::Outcome out = process::Run({.program = "sha256sum", .args = {file}}, Context().WithTimeout(testsupport::Limit(30s)));
  EXPECT_TRUE(out.ok()) << out.stdout_text << out.stderr_text;
  // sha256sum prints the digest, blanks and then the file name, so the text up to the first blank
  // is the digest.
  return out.stdout_text.substr(0, out.stdout_text.find(' '));
}

TEST(AdSyncToolsTest, ThroughTheSDKClient) {
  struct stat st;
  // Checked before the rig is built, so a missing Node install is reported with the command that
  // fixes it.
  ASSERT_EQ(::stat((kNodeDir + "/node").c_str(), &st), 0) << "the node test tools are missing: run scripts/setup";
  ToolsRig rig;
  ASSERT_TRUE(rig.svc);

  // Before any sync: no rows, the second note; both schemas as advertised.
  Session before = CallTools(rig.url(), R"([{"name":"list_ad_creatives"}])");
  const json::Value* list = ToolNamed(before.tools, "list_ad_creatives");
  const json::Value* insights = ToolNamed(before.tools, "get_ad_insights");
  // Both pointers are dereferenced from here on, so the test has to stop if either tool is absent.
  ASSERT_TRUE(list && insights) << before.raw;
  EXPECT_EQ(Text(*list, "description"),
            "列出广告账号同步到本地的素材（Meta / Google Ads / 巨量引擎 / 巨量千川 / 腾讯广告）及其投放数据：窗口内曝光、点击、消耗、转化与视频播放，按指标排序。返回素材 id、名称、类型、本地文件路径 file_path 与关联视频 video_id（可与 get_video / search 联动分析素材内容）。需先在配置面板「广告素材」页配置账号并完成同步。");
  EXPECT_EQ(Text(*insights, "description"),
            "查询单个素材 / 广告 / 广告系列的每日投放指标序列（曝光、点击、消耗、转化、视频播放），用于趋势与生命周期分析。需先在配置面板「广告素材」页配置账号并完成同步。");
  const json::Value& in_list = *list->Find("inputSchema");
  const json::Value& folder = *in_list.Find("properties")->Find("folder");
  EXPECT_EQ(Text(folder, "type"), "string");
  EXPECT_EQ(Text(folder, "description"), "限定账号同步目标文件夹；空=全部");
  EXPECT_EQ(Text(folder, "pattern"), "\\S");
  EXPECT_EQ(Text(*in_list.Find("properties")->Find("days"), "type"), "integer");
  // An absent "required" and an empty one mean the same in JSON Schema, so both pass.
  EXPECT_TRUE(in_list.Find("required") == nullptr || Dump(*in_list.Find("required")) == "[]")
      << Dump(in_list);
  const json::Value& in_ins = *insights->Find("inputSchema");
  EXPECT_EQ(Dump(*in_ins.Find("required")), R"(["scope","scope_id"])");
  EXPECT_EQ(Text(*in_ins.Find("properties")->Find("folder"), "pattern"), "\\S");
  // Rows are advertised as bare objects, so a schema check covers the list but not the fields in a
  // row; the expectations further down look at those.
  EXPECT_EQ(Dump(*list->Find("outputSchema")->Find("properties")->Find("items")),
            R"({"type":"array","items":{"type":"object"}})");
  EXPECT_EQ(Dump(*insights->Find("outputSchema")->Find("properties")->Find("points")),
            R"({"type":"array","items":{"type":"object"}})");
  ASSERT_EQ(before.results.size(), 1u) << before.raw;
  EXPECT_FALSE(before.results[0].Find("threw")) << before.raw;
  EXPECT_EQ(Dump(*before.results[0].Find("structured")), R"({"items":[],"note":")" +
                                                             std::string(adsync::kNoCreativesNote) + R"("})");

  ASSERT_TRUE(rig.Sync());
  // The tools' asset ids are the platform, a colon and the provider's own id.
  const std::string first_id = "meta:v0";
  Session s = CallTools(rig.url(), R"([
    {"name":"list_ad_creatives"},
    {"name":"list_ad_creatives","arguments":{"order_by":"video_views","days":30}},
    {"name":"list_ad_creatives","arguments":{"order_by":"video_views","days":0}},
    {"name":"list_ad_creatives","arguments":{"order_by":"video_views","days":-3}},
    {"name":"get_ad_insights","arguments":{"scope":"asset","scope_id":"meta:v0"}},
    {"name":"get_ad_insights","arguments":{"scope":"asset","scope_id":""}},
    {"name":"get_ad_insights","arguments":{"scope":"x","scope_id":"meta:v0"}},
    {"name":"list_ad_creatives","arguments":{"days":"abc"}},
    {"name":"list_ad_creatives","arguments":{"folder":"　"}},
    {"name":"get_ad_insights","arguments":{"scope":"ad","scope_id":"meta:a3","days":7}},
    {"name":"get_ad_insights","arguments":{"scope":"campaign","scope_id":"c1","days":1}},
    {"name":"get_ad_insights","arguments":{"scope":"asset","scope_id":"meta:v9","folder":"/elsewhere"}},
    {"name":"get_ad_insights","arguments":{"scope":"asset","scope_id":"meta:v0","days":1.5}},
    {"name":"get_ad_insights","arguments":{"scope":"asset","scope_id":"meta:v0","days":1,"bogus":{"x":1}}}
  ])");
  // The checks below refer to the calls by position, from 0 to 13, so a call added in the middle
  // shifts every index after it.
  ASSERT_EQ(s.results.size(), 14u) << s.raw;
  for (const json::Value& r : s.results) EXPECT_EQ(r.Find("threw"), nullptr) << Dump(r);

  // No arguments: 7 days, 50 rows, highest spend first, the first note.
  const json::Array& top = Items(s.results[0], "items");
  // There are 55 assets and 50 rows. Spend grows with the index, so the rows run from v54 down to
  // v5, and v4 to v0 drop out.
  ASSERT_EQ(top.size(), 50u) << s.raw;
  EXPECT_EQ(Text(top[0], "id"), "meta:v54");
  EXPECT_EQ(Int(top[0], "cost_micros"), 55'000'000);
  EXPECT_EQ(Text(top[49], "id"), "meta:v5");
  EXPECT_EQ(Text(*s.results[0].Find("structured"), "note"), adsync::kCreativesNote);
  // The text content is the same JSON as the structured content.
  EXPECT_EQ(json::Parse(Text(s.results[0], "text")).value(), *s.results[0].Find("structured"));
  // Two rows stand for the rest, since each costs a sha256sum process; row 17 is v37.
  for (size_t i : {size_t{0}, size_t{17}}) {
    const json::Value& item = top[i];
    EXPECT_EQ(Text(item, "status"), "downloaded");
    const std::string file = Text(item, "file_path");
    EXPECT_TRUE(file.starts_with(rig.target.path() + "/meta/acct/")) << file;
    EXPECT_EQ(Text(item, "content_sha256"), Sha256Sum(file));
    // "extra" arrives as JSON text inside a string, not as a nested object.
    ASSERT_TRUE(item.Find("extra") && item.Find("extra")->is_string()) << Dump(item);
    EXPECT_TRUE(Text(item, "extra").starts_with("{\"duration\":")) << Dump(item);
    EXPECT_EQ(item.Find("fail_count"), nullptr);
  }

  // 30 days of views put v0 (1000 views 20 days ago) first; 7 days, the
  // default for 0 and below, do not.
  const json::Array& by_views = Items(s.results[1], "items");
  ASSERT_FALSE(by_views.empty());
  EXPECT_EQ(Text(by_views[0], "id"), first_id);
  // 1000 views from 20 days ago plus 1 from today.
  EXPECT_EQ(Int(by_views[0], "video_views"), 1001);
  // In a 7-day window v0 has just today's single view, while v54 leads with 55.
  for (int k : {2, 3}) {
    const json::Array& week = Items(s.results[k], "items");
    ASSERT_FALSE(week.empty()) << k;
    EXPECT_EQ(Text(week[0], "id"), "meta:v54") << k;
    EXPECT_EQ(week.size(), 50u);
  }

  // One point per day over the last 30 days, oldest first.
  const json::Array& points = Items(s.results[4], "points");
  // This call passes no days. The 35 days stored for a0 are cut to 30, from 29 days back up to
  // today.
  ASSERT_EQ(points.size(), 30u) << Dump(s.results[4]);
  EXPECT_EQ(Text(points[0], "date"), Day(29));
  EXPECT_EQ(Text(points[29], "date"), Day(0));
  EXPECT_EQ(Int(points[29], "cost_micros"), 1'000'000);
  // Index i lies 29 - i days back, so index 9 is the day with 1000 views, 20 days ago.
  EXPECT_EQ(Int(points[9], "video_views"), 1000);
  EXPECT_EQ(s.results[4].Find("structured")->Find("note"), nullptr);

  // A reply that is no error yields a text starting with "not an error", which fails every
  // comparison below and shows the reply in the message.
  auto tool_error = [](const json::Value& r) {
    return r.Find("isError") && *r.Find("isError")->if_bool() ? Text(r, "text") : "not an error: " + Dump(r);
  };
  EXPECT_EQ(tool_error(s.results[5]), adsync::kScopeRequiredText);
  EXPECT_EQ(tool_error(s.results[6]), "scope 取值 \"x\" 不合法（可选 asset / ad / campaign）");
  EXPECT_TRUE(tool_error(s.results[7]).starts_with("unmarshaling arguments: ")) << Dump(s.results[7]);

  // A folder of one ideographic space passes (nothing checks the pattern)
  // and is no account folder.
  EXPECT_EQ(Dump(*s.results[8].Find("structured")),
            R"({"items":[],"note":")" + std::string(adsync::kNoCreativesNote) + R"("})");

  const json::Array& ad = Items(s.results[9], "points");
  // Ad a3 has a row for today only, so a 7-day window gives one point; days without data are not
  // filled in.
  ASSERT_EQ(ad.size(), 1u) << Dump(s.results[9]);
  EXPECT_EQ(Int(ad[0], "cost_micros"), 4'000'000);
  const json::Array& campaign = Items(s.results[10], "points");
  ASSERT_EQ(campaign.size(), 1u) << Dump(s.results[10]);
  // The sum of 1 to 55 is 55 * 56 / 2 = 1540 units, or 1,540,000,000 micros. The LL suffix is
  // needed because the product before the division is 3,080,000,000, too large for a 32-bit int.
  // With days set to 1, the earlier 1-micro rows of a0 stay out.
  EXPECT_EQ(Int(campaign[0], "cost_micros"), 1'000'000LL * kAssets * (kAssets + 1) / 2);
  // The asset exists, but not under this folder, so the reply is an empty list with a note and not
  // an error.
  EXPECT_EQ(Dump(*s.results[11].Find("structured")),
            R"({"points":[],"note":")" + std::string(adsync::kNoInsightsNote) + R"("})");
  // A fraction does not decode into the integer; a key the record does not
  // know is ignored.
  EXPECT_TRUE(tool_error(s.results[12]).starts_with("unmarshaling arguments: ")) << Dump(s.results[12]);
  EXPECT_EQ(Items(s.results[13], "points").size(), 1u) << Dump(s.results[13]);
}

TEST(AdSyncToolsTest, SwitchedOffPluginAddsNoTools) {
  struct stat st;
  ASSERT_EQ(::stat((kNodeDir + "/node").c_str(), &st), 0) << "the node test tools are missing: run scripts/setup";
  ToolsRig rig(/*enabled=*/false);
  ASSERT_TRUE(rig.svc);
  // An empty call list still yields the line with the tool list, which is all this test needs.
  Session s = CallTools(rig.url(), "[]");
  ASSERT_TRUE(s.tools.is_array()) << s.raw;
  EXPECT_EQ(ToolNamed(s.tools, "list_ad_creatives"), nullptr);
  EXPECT_EQ(ToolNamed(s.tools, "get_ad_insights"), nullptr);
  // A tool of another plugin has to be there, or the two missing names would prove nothing about
  // adsync.
  EXPECT_NE(ToolNamed(s.tools, "alpha_echo"), nullptr);
}

}  // namespace
}  // namespace tavik::testservice
