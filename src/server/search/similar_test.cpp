/*
 * Tests the similarity search at three levels: the comparison of two shots, the search over real
 * catalogues, and the HTTP handler. The pair tests build shots by hand to pin the scores and
 * thresholds. The others share a fixture of two folders attached to one server, whose videos reuse
 * a known number of the target's shots, so that ranking, limits, messages and the null or empty
 * form of the lists can be stated exactly.
 */
#include "server/search/similar.h"

#include <limits>
#include <numeric>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/testing/request.h"
#include "platform/json/record.h"
#include "server/frequent_test_support.h"
#include "server/server.h"
#include "server/search/shot_cluster_reference.h"
#include "server/test_support.h"

namespace tavik::server {
namespace {

using testing::Recorder;

using testing::AddVideo;
using testing::Must;
using testing::Now;
using testing::MakeShot;
using testing::VideoFolder;
using testing::VideoID;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr uint64_t kSimilarH = 0x0123456789ABCDEFull;

// A long-text shot whose pairs are the numbers [from, to).
CandidateShot PairShot(uint64_t from, uint64_t to, const std::string& text) {
  // The pair list is replaced by consecutive numbers, which are ascending as the comparison needs,
  // so overlap and union follow from the ranges alone. The text only has to be long enough, and
  // different between two shots, or equal actions would settle the pair at 1.
  CandidateShot s = *MakeShot("p", "", text);
  s.BigramAct.resize(to - from);
  std::iota(s.BigramAct.begin(), s.BigramAct.end(), from);
  return s;
}

TEST(CompareShotVisualTest, PicturesTextsAndRounding) {
  // Entry n is 1 - n / 64 rounded to 0.01: three bits give 0.953, so 0.95, and six give 0.906, so
  // 0.91. Seven bits would still score 0.89, above the 0.8 asked for, yet fail, because the
  // picture bound stays at six.
  const double scores[] = {1, 0.98, 0.97, 0.95, 0.94, 0.92, 0.91};
  for (int bits = 0; bits <= 7; ++bits) {
    SCOPED_TRACE(bits);
    // The mask sets the lowest `bits` bits, so the two hashes differ in exactly that many places.
    const auto r = CompareShotVisual(*MakeShot("a", "", "", kSimilarH), *MakeShot("b", "", "", kSimilarH ^ ((1ull << bits) - 1)), 0.8);
    if (bits <= 6) {
      EXPECT_EQ(r, std::pair(true, scores[bits]));
    } else {
      EXPECT_EQ(r, std::pair(false, 0.0));
    }
  }
  // The shared still alone decides: these shots have neither a text nor a picture hash.
  EXPECT_EQ(CompareShotVisual(*MakeShot("a", "s/x.jpg", ""), *MakeShot("b", "s/x.jpg", ""), 0.99), std::pair(true, 1.0));
  // Equal once case and punctuation are cleaned away; the threshold 0 stands for 0.8.
  EXPECT_EQ(CompareShotVisual(*MakeShot("a", "", "Run, jump!"), *MakeShot("b", "", "run jump"), 0), std::pair(true, 1.0));
  EXPECT_EQ(CompareShotVisual(*MakeShot("a", "", "abc", kSimilarH), *MakeShot("b", "", "x"), 0.8), std::pair(false, 0.0))
      << "b is not comparable";
  // No pair window here: 401 shared of 500 pairs is 0.802, which passes
  // 0.801 and is answered rounded to 0.8.
  const CandidateShot a = PairShot(0, 450, "aaaaa"), b = PairShot(49, 500, "bbbbb");
  EXPECT_EQ(CompareShotVisual(a, b, 0.801), std::pair(true, 0.8));
  EXPECT_EQ(CompareShotVisual(a, b, 0.803), std::pair(false, 0.0));
  // A client may ask for any score: far above 1 nothing reaches it.
  for (double w : {1.01, 3.4e7, 1e300, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(w);
    // The hashes are identical, so even distance 0 must be refused. For 1.01 the bound is
    // floor(-0.64) = -1; 3.4e7 gives about -2.18e9, just beyond a 32-bit int, which is why the
    // range is checked before the conversion.
    EXPECT_EQ(CompareShotVisual(*MakeShot("a", "", "", kSimilarH), *MakeShot("b", "", "", kSimilarH), w), std::pair(false, 0.0));
  }
}

std::string SimilarJSON(const FindSimilarOut& r) { return Must(json::Marshal(r)); }

class SimilarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The target (video 1) and three others: 2 reuses two of its shots, 3
    // one (the last of its own shots), 4 none; 5 is a copy of the target
    // in another folder.
    AddVideo(a_.Path(), 1, Now(),
             {{"t1", 0, "挥手致意", "a.jpg"},
              {"t2", 2, "跑步前进穿过一片非常非常长而且还在继续延伸的绿色草地和远处的山", "b.jpg"},
              {"2", 4, "", "c.jpg", "只有台词"}},
             true, "目标视频");
    // u1 has a still of its own and matches through its four-character action, the shortest that
    // counts; u2 shares both action and still with t2.
    AddVideo(a_.Path(), 2, Now(), {{"u1", 0, "挥手致意", "x.jpg"}, {"u2", 7, "跑步前进穿过一片非常非常长而且还在继续延伸的绿色草地和远处的山", "b.jpg"}});
    // v1 can match nothing, while v2 has no action and matches through its still alone.
    AddVideo(a_.Path(), 3, Now(), {{"v1", 0, "无关"}, {"v2", 3, "", "c.jpg"}}, true, "三号");
    AddVideo(a_.Path(), 4, Now(), {{"w1", 0, "毫无关系的动作"}});
    AddVideo(b_.Path(), 1, Now(), {{"t1", 0, "挥手致意", "a.jpg"}});
    // The catalogues are filled before the service attaches the folders.
    ASSERT_FALSE(srv_->GetFolders().Attach(a_.Path()).error);
    ASSERT_FALSE(srv_->GetFolders().Attach(b_.Path()).error);
  }
  void TearDown() override { srv_->Close(); }

  FindSimilarArgs Args() {
    FindSimilarArgs args;
    args.Folder = a_.Path();
    args.VideoID = VideoID(1);
    return args;
  }
  FindSimilarOut Run(const FindSimilarArgs& args) { return Must(srv_->GetSearches().ExecuteSimilar(Context(), args)); }

  // The server is declared after the folders, so it is destroyed before them.
  VideoFolder a_, b_;
  std::unique_ptr<Server> srv_ = Server::New(config::Config{}, nullptr);
};

TEST_F(SimilarTest, WholeVideoRanksByMatchedShots) {
  const FindSimilarOut out = Run(Args());
  EXPECT_EQ(out.QuerySummary, "目标视频（共 3 个镜头）");
  EXPECT_EQ(out.Filename, "1.mp4");
  ASSERT_TRUE(out.SimilarVideos.has_value());
  ASSERT_EQ(out.SimilarVideos->size(), 2u);
  const SimilarVideoItem& two = (*out.SimilarVideos)[0];
  EXPECT_EQ(two.VideoID, VideoID(2));
  EXPECT_EQ(two.MatchedShots, 2);
  // Video 2 was added without a title, so the file name takes its place.
  EXPECT_EQ(two.Title, "2.mp4");
  EXPECT_EQ(two.ShotsCount, 2);
  EXPECT_EQ(two.Score, 1);
  // Both shots of video 2 score 1; the later one does not beat the first, so the time stays 0 and
  // the reason quotes the first action.
  EXPECT_EQ(two.MatchedTime, 0);
  EXPECT_EQ(two.MatchReason, "片段相似度 100%（复用 2 个镜头，0秒）: 挥手致意");
  const SimilarVideoItem& three = (*out.SimilarVideos)[1];
  EXPECT_EQ(three.Title, "三号");
  EXPECT_EQ(three.MatchReason, "片段相似度 100%（复用 1 个镜头，3秒）: 3.mp4") << "no action: the file name";
  ASSERT_TRUE(out.SimilarClips.has_value());
  std::vector<std::string> clips;
  for (const auto& c : *out.SimilarClips) clips.push_back(c.Filename + "#" + std::to_string(c.ID));
  // All three score 1, so the order comes from the file name and then the start time. The number
  // is the shot's position in its video, not its ShotID.
  EXPECT_THAT(clips, ElementsAre("2.mp4#1", "2.mp4#2", "3.mp4#2"));
  const std::string json = SimilarJSON(out);
  EXPECT_THAT(json, HasSubstr(R"("matched_shots":2,"match_reason")")) << "matched_time 0 left out";
  EXPECT_THAT(json, HasSubstr(R"("matched_time":3)"));
  EXPECT_THAT(json, ::testing::Not(HasSubstr("target_shot_id")));
}

TEST_F(SimilarTest, ShotChoiceAndItsSummary) {
  FindSimilarArgs args = Args();
  const struct {
    const char* shot_id;
    const char* summary;
  } cases[] = {
      {"2", "镜头 2: 只有台词"},  // the ShotID "2" before the second shot
      {"shot-2", "镜头 t2: 跑步前进穿过一片非常非常长而且还在继续延伸的绿色草地和远处的山"},
      {"1", "镜头 t1: 挥手致意"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shot_id);
    args.ShotID = c.shot_id;
    const FindSimilarOut out = Run(args);
    EXPECT_EQ(out.QuerySummary, c.summary);
    // The answer repeats the ID as the client wrote it, while the summary names the shot it
    // resolved to.
    EXPECT_EQ(out.TargetShotID, c.shot_id);
  }
  args.ShotID = "shot-2";
  const FindSimilarOut out = Run(args);
  // Only u2 resembles this shot, so video 3, found in the whole-video search, is gone and the time
  // is that of u2.
  ASSERT_EQ(out.SimilarVideos->size(), 1u);
  EXPECT_EQ(out.SimilarVideos->front().MatchReason,
            "片段相似度 100% (7秒): 跑步前进穿过一片非常非常长而且还在继续延伸的绿色草地和远处的…") << "30 characters and …";
  // Neither a ShotID nor a position, as the video has three shots.
  args.ShotID = "9";
  auto missing = srv_->GetSearches().ExecuteSimilar(Context(), args);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "未在视频 1.mp4 的源文件中找到镜头 9");
}

TEST_F(SimilarTest, TargetsLimitsAndEmptyLists) {
  FindSimilarArgs args = Args();
  // Spaces and capitals do not matter, and the list not asked for is [] rather than null.
  args.Target = " Videos ";
  EXPECT_THAT(SimilarJSON(Run(args)), HasSubstr(R"("similar_clips":[])"));
  args.Target = "clips";
  EXPECT_THAT(SimilarJSON(Run(args)), HasSubstr(R"("similar_videos":[],"similar_clips":[{)"));
  // An unknown target is no error; neither list counts as asked for.
  args.Target = "other";
  EXPECT_THAT(SimilarJSON(Run(args)), HasSubstr(R"("similar_videos":[],"similar_clips":[])"));
  args.Target = "";
  // The limit applies to each list separately, not to their sum.
  args.Limit = 1;
  const FindSimilarOut one = Run(args);
  EXPECT_EQ(one.SimilarVideos->size(), 1u);
  EXPECT_EQ(one.SimilarClips->size(), 1u);
  args.Limit = 100;
  args.Folders = {b_.Path()};  // only the target's copy, which is passed over
  EXPECT_THAT(SimilarJSON(Run(args)), HasSubstr(R"("similar_videos":null,"similar_clips":null)"));
}

TEST_F(SimilarTest, TargetWithoutUsableSourceFile) {
  // Two different failures: video 6 has no finished source, while 7 has one that yields no shots.
  AddVideo(a_.Path(), 6, Now(), {}, /*done=*/false);
  AddVideo(a_.Path(), 7, Now(), {});  // a document without shots
  FindSimilarArgs args = Args();
  args.VideoID = VideoID(6);
  auto pending = srv_->GetSearches().ExecuteSimilar(Context(), args);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().message(), "视频 6.mp4 尚未生成源文件（VSX），无法进行相似分析");
  args.VideoID = VideoID(7);
  auto empty = srv_->GetSearches().ExecuteSimilar(Context(), args);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "视频 7.mp4 的源文件中无可用镜头数据");
}

TEST_F(SimilarTest, HandlerReadsItsParameters) {
  // Calls the handler directly, with no router, so the path value "id" is supplied by hand beside
  // the URL.
  const auto call = [&](std::string method, std::string query) {
    auto req = http::testing::MakeRequest({.method = std::move(method),
                                           .target = "/api/videos/" + VideoID(1) + "/similar" + query,
                                           .path_values = {{"id", VideoID(1)}}});
    Recorder w;
    srv_->GetSearches().HandleVideoSimilar(w, *req);
    return std::pair{w.status(), w.body};
  };
  EXPECT_EQ(call("DELETE", ""), std::pair(405, std::string("method not allowed\n")));
  EXPECT_EQ(call("GET", "").first, 400) << "no path: the empty folder";
  const auto path = "?path=" + a_.Path();
  // An unreadable limit and a negative score fall back to the defaults, so the answer is the full
  // one.
  const auto all = call("GET", path + "&limit=x&min_score=-1");
  EXPECT_EQ(all.first, 200);
  EXPECT_THAT(all.second, HasSubstr(R"("matched_shots":2)"));
  // "+" in a query decodes to a space, so this also shows that the shot ID is trimmed.
  EXPECT_THAT(call("GET", path + "&shot_id=+t1+&target=videos").second,
              HasSubstr(R"("target_shot_id":"t1")"));
  // The one clip left is u1, first by file name and start time; the closing brackets show that
  // nothing follows it.
  EXPECT_THAT(call("GET", path + "&limit=1&target=clips").second, HasSubstr(R"("text":"挥手致意","grid_image":"sources/x.jpg"}]})"));
  // The blank parts are dropped and the padded path is trimmed. The null shows that the
  // restriction took hold: the second folder has only the target's copy.
  EXPECT_THAT(call("GET", path + "&folders=,+" + b_.Path() + "+,").second,
              HasSubstr(R"("similar_videos":null)"));
}

}  // namespace
}  // namespace tavik::server
