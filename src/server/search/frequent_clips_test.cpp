/*
 * Checks the frequent-clip analysis from its parts up to its HTTP handler. The window, the
 * rounding and the Markdown are tested as plain functions on fixed values. The rest attaches
 * folders filled by AddVideo to a Server and compares counts, order and JSON with values worked
 * out from the shots' start times, images and actions. Shots are mostly made to cluster by giving
 * them the same image path, so the size of each expected clip follows from how often a path is
 * used.
 */
#include "server/search/frequent_clips.h"

#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include <date/tz.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "db/db.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/testing/request.h"
#include "platform/http/url.h"
#include "platform/json/record.h"
#include "server/server.h"
#include "server/frequent_test_support.h"
#include "server/test_support.h"

namespace tavik::server {
namespace {

using testing::Recorder;

namespace fs = std::filesystem;
using testing::Must;
using testing::VideoAt;
using testing::VideoFolder;
using testing::VideoID;
using testing::AddVideo;
using testing::Now;
using testing::ShotSpec;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- the window ----

TEST(FrequentWindowTest, DaysAndLocalCalendarDays) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kNow = 1710500000;
  // The Shanghai day runs from 1710000000 for 86400 seconds, so its last second is 1710086399. The
  // two New York days span 82800 and 90000 seconds, which a fixed day length would get wrong. The
  // largest int64_t as a day count shows that the bound is computed without overflowing.
  const struct {
    const char* name;
    const char* zone;
    int64_t days;
    const char* start;
    const char* end;
    int64_t lo, hi;
  } cases[] = {
      {"no bound", "Asia/Shanghai", 0, "", "", 0, kMax},
      {"7 days", "Asia/Shanghai", 7, "", "", kNow - 7 * 86400, kMax},
      {"a day in Shanghai", "Asia/Shanghai", 0, "2024-03-10", "2024-03-10", 1710000000, 1710086399},
      {"start replaces days", "Asia/Shanghai", 7, " 2024-03-10 ", "", 1710000000, kMax},
      {"no such day", "Asia/Shanghai", 7, "2024-02-30", "2024-02-30", kNow - 7 * 86400, kMax},
      {"not the strict form", "Asia/Shanghai", 0, "2024-3-10", "2024/03/10", 0, kMax},
      {"23-hour day", "America/New_York", 0, "2024-03-10", "2024-03-10", 1710046800, 1710129599},
      {"25-hour day", "America/New_York", 0, "2024-11-03", "2024-11-03", 1730606400, 1730696399},
      {"before 1970", "Asia/Shanghai", 30000, "", "", 0, kMax},
      {"too many days to count", "Asia/Shanghai", std::numeric_limits<int64_t>::max(), "", "", 0, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both ends are inclusive, so an end date yields the last second of its day and a missing one
    // the largest int64_t.
    const auto [lo, hi] = internal::FrequentWindow(c.days, c.start, c.end, kNow, date::locate_zone(c.zone));
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(hi, c.hi);
  }
}

TEST(FrequentWindowTest, RoundsHalvesAwayFromZero) {
  const struct {
    double in, want;
  } cases[] = {{1.54, 1.5}, {1.55, 1.6}, {1.56, 1.6}, {3.04, 3.0}, {3.06, 3.1}, {2.25, 2.3}, {0, 0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(internal::RoundTenth(c.in), c.want) << c.in;
}

// ---- the Markdown ----

TEST(FrequentClipsMarkdownTest, GoldenText) {
  FrequentClipsResult r;
  r.TotalClips = 2;
  r.TotalMaterials = 9;
  FrequentClipItem a;
  a.Dialogue = "欢迎回来";
  a.Action = "挥手";
  a.AvgDurationSec = 2.5;
  a.AvgOrder = 1;
  a.AvgPositionSec = 0.3;
  a.MaterialCount = 6;
  a.FrequencyCount = 7;
  // Six videos, one more than the text lists by name, bring out the closing total. The first
  // counts 2 and the others 1, which adds up to the frequency of 7.
  for (int i = 1; i <= 6; ++i) a.RelatedVideos.push_back({"", "", Sprintf("v%d.mp4", i), "", i == 1 ? 2 : 1});
  FrequentClipItem b;
  // No dialogue is set, so the expected text for this clip has no dialogue line.
  b.Action = "跑步";
  b.MaterialCount = 1;
  b.FrequencyCount = 2;
  b.AvgDurationSec = 1;
  b.AvgOrder = 3.5;
  // Prints as 12.2, not 12.3: 12.25 is exact in binary, and %.1f takes such a tie to the even
  // digit, unlike RoundTenth. Averages from the analysis are already rounded to a tenth and do not
  // meet this case.
  b.AvgPositionSec = 12.25;
  b.RelatedVideos.push_back({"", "", "x.mp4", "", 2});
  r.Items = std::vector{a, b};
  EXPECT_EQ(internal::FrequentClipsMarkdown(r),
            "# Tavik 高频片段榜\n\n共聚类得到 2 个高频片段，统计覆盖 9 部素材视频。\n\n"
            "### 01. [关联素材: 6 部 | 总频次: 7 次]\n"
            "- 片段特征: 平均时长 2.5 秒 | 平均顺位 第 1.0 位 | 平均位置 0.3 秒\n"
            "- 核心台词: 欢迎回来\n"
            "- 画面动作: 挥手\n"
            "- 关联视频: v1.mp4 (2次), v2.mp4 (1次), v3.mp4 (1次), v4.mp4 (1次), v5.mp4 (1次), 等共 6 部视频\n\n"
            "### 02. [关联素材: 1 部 | 总频次: 2 次]\n"
            "- 片段特征: 平均时长 1.0 秒 | 平均顺位 第 3.5 位 | 平均位置 12.2 秒\n"
            "- 画面动作: 跑步\n"
            "- 关联视频: x.mp4 (2次)\n\n");
  // Replaces the two clips with an engaged, empty list; the heading still prints, followed by the
  // sentence for no clips.
  r.Items.emplace();
  EXPECT_THAT(internal::FrequentClipsMarkdown(r), ::testing::EndsWith("当前筛选条件下未发现重复使用的高频片段。\n"));
}

// ---- the analysis over real catalogues and source files ----

std::string JSON(const FrequentClipsResult& r) { return Must(json::Marshal(r)); }

// Gives each test its own server without folders, since GoogleTest constructs a new fixture per
// test. Tests fill their folders first, then attach them, then call Run.
class FrequentClipsTest : public ::testing::Test {
 protected:
  void TearDown() override { srv_->Close(); }
  // A failed ASSERT in a helper returns only from the helper: the test is marked as failed but
  // runs on without the folder.
  void Attach(const VideoFolder& f) { ASSERT_FALSE(srv_->GetFolders().Attach(f.Path()).error); }
  // Must unwraps the result, so a test that expects an error calls ExecuteFrequentClips directly.
  FrequentClipsResult Run(FrequentClipsArgs args) { return Must(srv_->GetSearches().ExecuteFrequentClips(Context(), args)); }

  std::unique_ptr<Server> srv_ = Server::New(config::Config{}, nullptr);
};

TEST_F(FrequentClipsTest, TwoVideosSharingOneStill) {
  VideoFolder a, b;
  // The fields of a shot are its ID, start second, action, image path and dialogue. x1 and y1 have
  // different actions but the same image path, which alone joins them; x2 and y2 share nothing and
  // form no clip.
  AddVideo(a.Path(), 1, Now(), {{"x1", 0, "开场", "shared/still.jpg", "大家好"}, {"x2", 2, "别的"}});
  AddVideo(b.Path(), 2, Now() - 100, {{"y1", 4, "完全不同", "shared/still.jpg"}, {"y2", 6, "其他"}});
  Attach(a);
  Attach(b);
  const FrequentClipsResult r = Run({});
  EXPECT_EQ(r.TotalClips, 1);
  EXPECT_EQ(r.TotalMaterials, 2);
  ASSERT_TRUE(r.Items.has_value());
  ASSERT_EQ(r.Items->size(), 1u);
  const FrequentClipItem& it = r.Items->front();
  EXPECT_EQ(it.ID, "clip-001");
  EXPECT_EQ(it.MaterialCount, 2);
  EXPECT_EQ(it.FrequencyCount, 2);
  EXPECT_EQ(it.GridImage, "sources/shared/still.jpg");
  // The shared shots start at 0 and 4 seconds, which averages to 2; each is the first shot of its
  // video, which gives the order of 1 below.
  EXPECT_EQ(it.AvgPositionSec, 2);
  EXPECT_EQ(it.AvgOrder, 1);
  // The leader has the longest cleaned action, the earlier among equals.
  EXPECT_EQ(it.Action, "完全不同");
  // The item takes its folder from the leader, and the leader lies in the second folder.
  EXPECT_EQ(it.Folder, b.Path());
  ASSERT_EQ(it.Occurrences.size(), 2u);
  // The first video is 100 seconds newer than the second, so its use comes first although it does
  // not hold the leader.
  EXPECT_EQ(it.Occurrences[0].VideoID, VideoID(1)) << "newest first";
  EXPECT_EQ(it.Occurrences[0].Dialogue, "大家好");
  ASSERT_EQ(it.RelatedVideos.size(), 2u);
  EXPECT_EQ(it.RelatedVideos[0].Filename, "1.mp4") << "equal counts by file name";
  EXPECT_THAT(internal::FrequentClipsMarkdown(r), ::testing::StartsWith("# Tavik 高频片段榜"));
}

TEST_F(FrequentClipsTest, ItemsEmptyWithoutFoldersAndNullWithoutClips) {
  // Must run before Attach: only a server with no folder at all gives [] in place of null.
  EXPECT_EQ(JSON(Run({})), R"({"total_clips":0,"total_materials":0,"items":[]})");
  VideoFolder a;
  AddVideo(a.Path(), 1, Now(), {{"x1", 0, "开场白文字"}, {"x2", 2, "另一段不同"}});
  // A video added with done set to false still counts as material, hence the total of 2 below.
  AddVideo(a.Path(), 2, Now(), {}, /*done=*/false);
  Attach(a);
  EXPECT_EQ(JSON(Run({})), R"({"total_clips":0,"total_materials":2,"items":null})");
  FrequentClipsArgs unknown;
  // Naming an unregistered folder is an error, not an empty answer.
  unknown.Folders = {"/nowhere"};
  auto failed = srv_->GetSearches().ExecuteFrequentClips(Context(), unknown);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "folder 未注册: /nowhere（先用 index_folder 注册）");
}

TEST_F(FrequentClipsTest, WindowCountsOnlyVideosInside) {
  VideoFolder a;
  // All three videos use one image, so the window alone decides how many uses the clip has.
  AddVideo(a.Path(), 1, Now(), {{"x1", 0, "", "s.jpg"}});
  AddVideo(a.Path(), 2, Now() - 3 * 86400, {{"y1", 0, "", "s.jpg"}});
  AddVideo(a.Path(), 3, Now() - 10 * 86400, {{"z1", 0, "", "s.jpg"}});
  Attach(a);
  FrequentClipsArgs args;
  args.Days = 1;
  EXPECT_EQ(Run(args).TotalMaterials, 1);
  // One video with a single use stays below the default minimum of 2, so it counts as material but
  // gives no clip.
  EXPECT_EQ(Run(args).TotalClips, 0);
  args.Days = 7;
  // The videos from now and from three days ago are inside, which makes two uses and one clip; the
  // one from ten days ago stays out.
  FrequentClipsResult week = Run(args);
  EXPECT_EQ(week.TotalMaterials, 2);
  EXPECT_EQ(week.TotalClips, 1);
  args.Days = 0;
  EXPECT_EQ(Run(args).Items->front().FrequencyCount, 3);
}

// Clip X: in five videos once each, at the first shot of each; clip Y:
// nine uses in two videos, later in them.
TEST_F(FrequentClipsTest, FiltersAndRankings) {
  VideoFolder a;
  for (uint64_t n = 1; n <= 5; ++n) AddVideo(a.Path(), n, Now(), {{"x", 0.5, "挥手致意", "x.jpg"}});
  std::vector<ShotSpec> ys;
  for (int i = 0; i < 5; ++i) ys.push_back({"", 40.0 + i, "Run FAST 跑步", "y.jpg"});
  static const char* kIds[] = {"y0", "y1", "y2", "y3", "y4"};
  for (int i = 0; i < 5; ++i) ys[i].id = kIds[i];
  AddVideo(a.Path(), 6, Now(), ys);
  // Leaves four shots for the second video: five uses plus four make the nine of clip Y. Their
  // orders, 1 to 5 and 1 to 4, sum to 25, and 25 / 9 rounds to 2.8.
  ys.pop_back();
  AddVideo(a.Path(), 7, Now(), ys);
  // Twice in one video.
  AddVideo(a.Path(), 8, Now(), {{"z0", 5, "", "z.jpg"}, {"z1", 6, "", "z.jpg"}});
  Attach(a);

  const auto ids = [&](FrequentClipsArgs args) {
    std::vector<std::string> out;
    const FrequentClipsResult r = Run(std::move(args));
    if (r.Items)
      for (const auto& it : *r.Items) out.push_back(it.GridImage + " " + std::to_string(it.FrequencyCount));
    return out;
  };
  // By default the number of videos ranks first: 5 for x, 2 for y and 1 for z.
  EXPECT_THAT(ids({}), ElementsAre("sources/x.jpg 5", "sources/y.jpg 9", "sources/z.jpg 2"));
  FrequentClipsArgs f;
  // The spaces and the capital check that the word is trimmed and lowercased before it is
  // compared.
  f.SortBy = " Frequency ";
  EXPECT_THAT(ids(f), ElementsAre("sources/y.jpg 9", "sources/x.jpg 5", "sources/z.jpg 2"));
  f = {};
  f.MinCount = 3;
  // y is in only two videos yet passes a minimum of 3 through its nine uses; z reaches it with
  // neither count.
  EXPECT_THAT(ids(f), ElementsAre("sources/x.jpg 5", "sources/y.jpg 9"));
  f = {};
  f.Order = "first";  // x averages 1 and z 1.5
  EXPECT_THAT(ids(f), ElementsAre("sources/x.jpg 5", "sources/z.jpg 2"));
  f.Order = "top3";  // y averages 2.8 and z 1.5
  EXPECT_THAT(ids(f), ElementsAre("sources/x.jpg 5", "sources/y.jpg 9", "sources/z.jpg 2"));
  f = {};
  f.Position = "hook_3s";
  EXPECT_THAT(ids(f), ElementsAre("sources/x.jpg 5"));
  f.Position = "late_30s_plus";
  EXPECT_THAT(ids(f), ElementsAre("sources/y.jpg 9"));
  f.Position = "EARLY_10S";
  EXPECT_THAT(ids(f), ElementsAre("sources/z.jpg 2"));
  // An unknown position filters nothing, so all three clips remain.
  f.Position = "sometime";
  EXPECT_EQ(ids(f).size(), 3u);
  f = {};
  // The action is written "Run FAST", so a match needs the text lowercased as well as the query.
  f.Query = "run fast";
  EXPECT_THAT(ids(f), ElementsAre("sources/y.jpg 9"));
  f.Query = "跑步";
  EXPECT_THAT(ids(f), ElementsAre("sources/y.jpg 9"));
  f = {};
  f.Limit = 1;
  const FrequentClipsResult one = Run(f);
  // The total still counts the clips that the limit of 1 cut off.
  EXPECT_EQ(one.TotalClips, 3);
  ASSERT_EQ(one.Items->size(), 1u);
  EXPECT_EQ(one.Items->front().ID, "clip-001");
  const FrequentClipItem y = Run({}).Items->at(1);
  EXPECT_EQ(y.ID, "clip-002");
  EXPECT_EQ(y.MaterialCount, 2);
  ASSERT_EQ(y.RelatedVideos.size(), 2u);
  // The video with five uses is listed before the one with four.
  EXPECT_EQ(y.RelatedVideos[0].Count, 5);
  EXPECT_EQ(y.AvgPositionSec, 41.8);  // (40+41+42+43+44 + 40+41+42+43) / 9 = 41.78
}

// Analyses that overlap, each with its own readers, on a cold cache: the
// readers of all of them parse and store at once.
class FrequentClipsConcurrencyTest : public FrequentClipsTest {};

// The odd videos share one image and the even ones another, so two clips come out. They tie on
// every ranking key, with six videos, six uses and position 0, so their order depends on the order
// in which shots reach the clustering; results merged as threads finish could differ between
// callers.
TEST_F(FrequentClipsConcurrencyTest, OverlappingAnalysesAgree) {
  VideoFolder a;
  for (uint64_t n = 1; n <= 12; ++n) {
    AddVideo(a.Path(), n, Now(),
             {{"x", 0, n % 2 ? "挥手致意" : "跑步前进", n % 2 ? "odd.jpg" : "even.jpg"}, {"y", 1, ""}});
  }
  Attach(a);
  // Sized up front, so that no string moves while the callers write, each to its own element.
  std::vector<std::string> got(4);
  {
    // The closing brace joins the callers, so the comparison below reads finished strings.
    std::vector<std::jthread> callers;
    for (auto& out : got) callers.emplace_back([&] { out = JSON(Run({})); });
  }
  for (const std::string& g : got) EXPECT_EQ(g, got.front());
  EXPECT_THAT(got.front(), HasSubstr(R"("total_clips":2,"total_materials":12)"));
}

// ---- the admin handler ----

TEST_F(FrequentClipsTest, HandlerReadsItsParameters) {
  VideoFolder a;
  AddVideo(a.Path(), 1, Now(), {{"x", 0, "", "x.jpg"}});
  AddVideo(a.Path(), 2, Now() - 5 * 86400, {{"y", 0, "", "x.jpg"}});
  Attach(a);
  // Calls the handler directly with a recorder, without a network connection, and returns the
  // status and the body.
  const auto call = [&](std::string method, std::string query) {
    auto req = http::testing::MakeRequest({.method = std::move(method), .target = "/api/frequent-clips" + query});
    Recorder w;
    srv_->GetSearches().HandleFrequentClips(w, *req);
    return std::pair{w.status(), w.body};
  };
  EXPECT_EQ(call("POST", ""), std::pair(405, std::string("method not allowed\n")));
  // Each value is unusable in its own way, being below the least allowed or not a number, and
  // falls back to 20, 2 and 0 days; the answer is that of a plain request.
  const auto all = call("GET", "?limit=0&min_count=-3&days=x");
  EXPECT_EQ(all.first, 200);
  EXPECT_THAT(all.second, HasSubstr(R"("total_clips":1,"total_materials":2)"));
  // Two days leave out the video from five days ago, and the single use that remains is no clip.
  EXPECT_THAT(call("GET", "?days=2").second, HasSubstr(R"("total_materials":1,"items":null)"));
  EXPECT_THAT(call("GET", "?min_count=3").second, HasSubstr(R"("items":null)"));
  // The empty parts and the spaces around the path must vanish before the folder is looked up, or
  // it would not be found as registered.
  EXPECT_THAT(call("GET", "?folders=," + http::QueryEscape(" " + a.Path() + " ") + ",").second,
              HasSubstr(R"("total_clips":1)"));
  // The error of the analysis reaches the client as the body, with a newline added by WriteError.
  EXPECT_EQ(call("GET", "?folders=/nowhere"),
            std::pair(400, std::string("folder 未注册: /nowhere（先用 index_folder 注册）\n")));
}

}  // namespace
}  // namespace tavik::server
