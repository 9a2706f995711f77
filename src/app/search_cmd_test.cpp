/*
 * Runs the search command through CliHome against small catalogues written with db, and checks
 * exit status, printed text and JSON; the last tests call the formatting and sorting helpers
 * directly. Fixtures write their catalogues once per suite and close them before a command reads
 * them, and the tests share them afterwards. The semantic tests add hand-made vectors and a fake
 * embedding service, so which texts match is fixed by the data. The scores expected in text output
 * are fused rank scores, 1/(60 + rank) summed over the lists that hold a hit, not similarities.
 */
#include "app/search_cmd.h"

#include <cmath>
#include <filesystem>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_test_support.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "db/db.h"
#include "db/embeddings.h"
#include "platform/json/parse.h"
#include "tests/support/fake_service.h"

namespace tavik::app {
namespace {

using ::testing::HasSubstr;
using testing::CliHome;
using testing::CliRun;

const std::string kVideoA(64, 'a');
const std::string kVideoB(64, 'b');

// A catalogue written through db: one video with three transcript segments.
void WriteCatalogue(const std::string& folder, const std::string& id, const std::string& name,
                    std::vector<std::string> texts) {
  // A failed ASSERT in this helper returns only from the helper. The calling fixture carries on,
  // so later failures may stem from a catalogue that was never written.
  std::filesystem::create_directories(folder);
  auto cat = db::DB::Open(db::IndexDBPath(folder));
  ASSERT_TRUE(cat.has_value()) << cat.error().message();
  db::Video v;
  v.ID = id;
  v.Filepath = folder + "/" + name;
  v.Filename = name;
  // Longer than the last segment's end: with three texts that is 3735.9 + 1.5 = 3737.4 seconds.
  v.Duration = 4000;
  v.Status = "done";
  ASSERT_TRUE((*cat)->UpsertVideo(v).has_value());
  std::vector<db::Segment> segs;
  double t = 0;
  for (std::string& text : texts) {
    db::Segment s;
    s.Start = t;
    s.End = t + 1.5;
    s.Text = std::move(text);
    segs.push_back(std::move(s));
    // The starts run 0, 3725.9, 3735.9. The jump after the first segment gives a time with hours,
    // minutes and a fraction: 3725.9 to 3727.4 prints as 01:02:05–01:02:07, which shows truncation
    // at both ends.
    t = t == 0 ? 3725.9 : t + 10;
  }
  ASSERT_TRUE((*cat)->ReplaceSegments(id, segs).has_value());
  // Closed explicitly, so that a failure to finish the writes shows up here and the command finds
  // no other connection of this process open on the catalogue.
  ASSERT_TRUE((*cat)->Close().has_value());
}

// Also the base of SearchCasesTest. GoogleTest treats the two as separate suites and runs the
// set-up and tear-down once for each, so home_ is built, deleted and built again; tests must leave
// the shared folders unchanged.
class SearchCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new CliHome();
    // The three texts contain "会议", so one query returns them all. They carry HTML characters, a
    // U+2028 line separator and a byte that is not valid UTF-8, the awkward input for the JSON
    // output that the golden file pins down.
    WriteCatalogue(Folder("one"), kVideoA, "a.mp4",
                   {"会议开始 <b>&", "预算会议 讨论\u2028下一行", std::string("会议纪要 \xff 结束")});
    WriteCatalogue(Folder("two"), kVideoB, "b.mp4", {"第二个目录的会议"});
    // Exists on disk but has no index. Among indexed folders it is passed over; named alone it
    // makes the command fail.
    std::filesystem::create_directories(Folder("empty"));
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }
  static std::string Folder(std::string_view name) { return home_->dir().Join(std::string(name)); }
  static CliRun Search(std::vector<std::string> args, const testing::EnvList& env = {}) {
    args.insert(args.begin(), "search");
    return home_->Run(args, env);
  }
  static CliHome* home_;
};

CliHome* SearchCommandTest::home_ = nullptr;

// One command line and what it must give. An empty `out` or `err` skips that check; it does not
// demand that the stream be empty.
struct SearchCase {
  std::string name;
  std::vector<std::string> args;  // "@one" names the folder "one"
  int status;
  std::string out;  // expected as a substring ("" for none)
  std::string err = "";
};

class SearchCasesTest : public SearchCommandTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(SearchCasesTest, Table) {
  const SearchCase& c = GetParam();
  std::vector<std::string> args;
  // The home's path is known only at run time, while the cases are built when tests are
  // registered, so folders are written as "@name" and resolved here. No query in the table may
  // therefore start with "@".
  for (const std::string& a : c.args) args.push_back(a.starts_with("@") ? Folder(a.substr(1)) : a);
  CliRun r = Search(args);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  if (!c.out.empty()) {
    EXPECT_THAT(r.out, HasSubstr(c.out));
  }
  if (!c.err.empty()) {
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
}

// The pairs of similar cases fix the order of checks and the empty results. An unknown mode is
// reported only once an index is found; otherwise the missing index wins. A text search with limit
// 0 prints [] as JSON, but a picture search without CLIP prints null. A blank -image counts as not
// given, and flags after the query are read as folders. The skipped folder still counts in the
// total: 3 + 1 hits over 3 folders. Case names become GoogleTest names, so they must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, SearchCasesTest,
    ::testing::Values(
        SearchCase{"KeywordInCapitals", {"-mode", "KEYWORD", "预算", "@one"}, 0,
                   "（模式 关键词）\n[1] a.mp4 01:02:05–01:02:07 (转写 得分 0.0164)\n    预算会议 讨论\u2028下一行\n"
                   "\n共 1 条命中（跨 1 个目录）\n"},
        SearchCase{"AutoWithoutEmbedderIsKeyword", {"预算", "@one"}, 0, "（模式 关键词）\n[1] a.mp4"},
        SearchCase{"SemanticWithoutEmbedder", {"-mode", "Semantic", "预算", "@one"}, 1, "",
                   "❌ 语义搜索未启用（需配置 TAVIK_EMBED_BACKEND=local/http 并重建索引）\n"},
        SearchCase{"UnknownMode", {"-mode", "fuzzy", "预算", "@one"}, 1, "",
                   "❌ 未知搜索模式 \"fuzzy\"（可选 auto/keyword/semantic/hybrid）\n"},
        SearchCase{"UnknownModeNoIndex", {"-mode", "fuzzy", "预算", "@empty"}, 1, "",
                   "❌ 指定的目录尚未建索引，先运行: tavik index <folder>\n"},
        SearchCase{"SkippedFolderCounted", {"会议", "@empty", "@one", "@two"}, 0, "\n共 4 条命中（跨 3 个目录）\n"},
        SearchCase{"ZeroLimitText", {"-n", "0", "会议", "@one"}, 0, "无结果\n"},
        SearchCase{"ZeroLimitTextJSON", {"-n", "0", "-json", "会议", "@one"}, 0, "[]\n"},
        SearchCase{"NoHits", {"不存在的词", "@one"}, 0, "无结果\n"},
        SearchCase{"ImageWithoutClipJSON", {"-image", "/x.png", "-json", "@one"}, 0, "null\n"},
        SearchCase{"ImageWithoutClip", {"-image", "/x.png", "@one"}, 0, "无结果\n"},
        SearchCase{"BlankImageTakesQuery", {"-image", "  ", "预算", "@one"}, 0, "（模式 关键词）"},
        SearchCase{"FlagAfterQueryIsFolder", {"会议", "-n", "5"}, 1, "",
                   "❌ 指定的目录尚未建索引，先运行: tavik index <folder>\n"},
        SearchCase{"NoQuery", {}, 1, "",
                   "❌ 用法: tavik search [-mode auto|keyword|semantic|hybrid] [-image <图片路径>] [-json] [-n 条数] "
                   "<关键词> [folder...]\n"},
        SearchCase{"NoFolderAnywhere", {"会议"}, 1, "",
                   "❌ 未指定搜索目录，且当前目录尚未建索引；请指定 [folder...] 或先运行: tavik index <folder>\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SearchCommandTest, FusedRanksContinueAcrossFolders) {
  CliRun r = Search({"-mode", "keyword", "会议", Folder("one"), Folder("two")});
  ASSERT_EQ(r.status, 0) << r.err;
  // Three hits of the first folder, then the second's: rank 4, 1/64.
  EXPECT_THAT(r.out, HasSubstr("[4] b.mp4 00:00:00–00:00:01 (转写 得分 0.0156)\n"));
  // No fused score exceeds three lists' first place, 3/61.
  for (const std::string& line : strings::Split(r.out, "\n")) {
    // The offset is in bytes and the label's length is taken from the same literal, so the
    // multi-byte characters do not matter. std::stod stops at the closing bracket after the
    // number.
    size_t at = line.find("得分 ");
    if (at == std::string::npos) continue;
    // The margin covers rounding to four decimals: 3/61 is 0.04918 and would print as 0.0492,
    // slightly above the exact bound.
    EXPECT_LE(std::stod(line.substr(at + std::string("得分 ").size())), 3.0 / 61 + 1e-4) << line;
  }
}

TEST_F(SearchCommandTest, FoldersFromWorkingDirectoryOrDaemonFile) {
  // Homes of its own, because an index in the working directory or a daemon file in the shared
  // home would break the case that expects no folder anywhere.
  CliHome home;
  WriteCatalogue(home.work(), kVideoA, "w.mp4", {"工作目录里的会议"});
  CliRun here = home.Run({"search", "会议"});
  EXPECT_THAT(here.out, HasSubstr("[1] w.mp4 "));
  EXPECT_THAT(here.out, HasSubstr("（跨 1 个目录）"));

  CliHome other;
  // This home's working directory has no index, so the folders must come from the daemon file.
  // They are the shared home's catalogues; %q puts the paths in the quotes that TOML strings need.
  ASSERT_TRUE(WriteFile(other.daemon_toml(),
                        Sprintf("[[folders]]\npath = %q\n\n[[folders]]\npath = %q\n", Folder("one"), Folder("two")),
                        0600)
                  .has_value());
  CliRun listed = other.Run({"search", "会议"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("（跨 2 个目录）"));
}

TEST_F(SearchCommandTest, JSONMatchesGolden) {
  CliRun r = Search({"-json", "-mode", "keyword", "会议", Folder("one")});
  ASSERT_EQ(r.status, 0) << r.err;
  Result<std::string> golden = ReadFile(std::string(TAVIK_APP_TESTDATA) + "/search_keyword.golden.json");
  ASSERT_TRUE(golden.has_value());
  // The whole output is compared, byte for byte. The folder's path differs from run to run, so the
  // golden file holds a placeholder; the path is put in as it is, which works while it needs no
  // JSON escaping.
  EXPECT_EQ(r.out, strings::ReplaceAll(*golden, "@FOLDER@", Folder("one")));
}

// Texts with "预算" embed as (1, 0, 0), every other as (0, 0, 1).
testsupport::CannedReply EmbedReply(const testsupport::RecordedRequest& r) {
  Result<json::Value> v = json::Parse(r.body);
  std::vector<std::pair<int64_t, std::vector<float>>> entries;
  // A body that does not parse, or an `input` that is not an array, leaves the entries empty.
  // Otherwise the running index ties each vector to its text's position in the request.
  if (v) {
    if (const json::Value* input = v->Find("input"); input && input->is_array()) {
      int64_t i = 0;
      for (const json::Value& t : *input->if_array()) {
        bool budget = std::string(t.AsString()).find("预算") != std::string::npos;
        entries.emplace_back(i++, budget ? std::vector<float>{1, 0, 0} : std::vector<float>{0, 0, 1});
      }
    }
  }
  return {.body = testsupport::EmbeddingsReply(entries)};
}

// A catalogue with stored vectors and a fake service that embeds the query. The query "预算" becomes
// (1, 0, 0), so a stored vector's first component decides how well it matches.
class SemanticSearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new CliHome();
    embed_ = new testsupport::FakeService(EmbedReply);
    const std::string folder = Folder();
    WriteCatalogue(folder, kVideoA, "s.mp4", {"预算会议", "天气很好", "嗯"});
    auto cat = db::DB::Open(db::IndexDBPath(folder));
    ASSERT_TRUE(cat.has_value());
    // Vectors refer to rows by id, so the segments are read back for theirs; the shot's id is
    // taken from `shots` after ReplaceShots, which must therefore run before the items are built.
    std::vector<db::Segment> segs = *(*cat)->SegmentsOf(kVideoA);
    db::Shot shot;
    shot.Start = 10;
    shot.End = 12;
    shot.Description = "会议室的画面";
    std::vector<db::Shot> shots = {shot};
    ASSERT_TRUE((*cat)->ReplaceShots(kVideoA, shots).has_value());
    auto item = [](std::string kind, int64_t id, std::vector<float> v) {
      db::EmbedItem e;
      e.Kind = std::move(kind);
      e.ItemID = id;
      e.VideoID = kVideoA;
      e.Vec = std::move(v);
      return e;
    };
    // The third segment points almost the same way as the query and would outrank the shot if it
    // were kept. The shot's second place thus shows that it is dropped before ranks are given.
    std::vector<db::EmbedItem> items = {item("segment", segs[0].ID, {1, 0, 0}),
                                        item("segment", segs[1].ID, {0, 1, 0}),  // orthogonal: below the floor
                                        item("segment", segs[2].ID, {1, 0, 0.01f}),  // no meaning: dropped
                                        item("shot", shots[0].ID, {0.9f, 0.1f, 0})};
    ASSERT_TRUE((*cat)->UpsertEmbeddings("test-embed", items).has_value());
    // An exact match for the query, but stored under another model's name. If the search mixed
    // models, "天气很好" would appear among the hits.
    std::vector<db::EmbedItem> other = {item("segment", segs[1].ID, {1, 0, 0})};
    ASSERT_TRUE((*cat)->UpsertEmbeddings("other-model", other).has_value());
    ASSERT_TRUE((*cat)->Close().has_value());
  }
  static void TearDownTestSuite() {
    delete embed_;
    delete home_;
  }
  static std::string Folder() { return home_->dir().Join("sem"); }
  // Appends the folder last, so callers pass only flags and the query. The model name must equal
  // the one the vectors were stored under, and an empty `url` means the fake service.
  static CliRun Search(std::vector<std::string> args, std::string url = "") {
    args.insert(args.begin(), "search");
    args.push_back(Folder());
    return home_->Run(args, {{"TAVIK_EMBED_BACKEND", "http"},
                             {"TAVIK_EMBED_MODEL", "test-embed"},
                             {"TAVIK_EMBED_BASE_URL", url.empty() ? embed_->url() + "/v1" : url}});
  }
  static CliHome* home_;
  static testsupport::FakeService* embed_;
};

CliHome* SemanticSearchTest::home_ = nullptr;
testsupport::FakeService* SemanticSearchTest::embed_ = nullptr;

TEST_F(SemanticSearchTest, SemanticAsTypedWithFloorAndDroppedMatches) {
  CliRun r = Search({"-mode", "Semantic", "预算"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The mode is matched without regard to case but printed as typed. The scores come from rank
  // alone: 1/61 = 0.0164 and 1/62 = 0.0161, although the vectors of both hits are close to the
  // query.
  EXPECT_EQ(r.out,
            "（模式 Semantic）\n"
            "[1] s.mp4 00:00:00–00:00:01 (转写 得分 0.0164)\n    预算会议\n"
            "[2] s.mp4 00:00:10–00:00:12 (画面 得分 0.0161)\n    会议室的画面\n"
            "\n共 2 条命中（跨 1 个目录）\n");
}

TEST_F(SemanticSearchTest, HybridAndAutoFuseKeywordAndMeaning) {
  for (std::string mode : {"hybrid", "auto"}) {
    SCOPED_TRACE(mode);
    CliRun r = Search({"-mode", mode, "预算"});
    // Only the first segment contains "预算", so it leads the keyword list as well as the meaning
    // list: 1/61 + 1/61 = 0.0328. With an embedder configured, auto takes the hybrid path and its
    // label.
    ASSERT_EQ(r.status, 0) << r.err;
    // The segment found both ways comes first with two lists' share.
    EXPECT_THAT(r.out, ::testing::StartsWith("（模式 混合）\n[1] s.mp4 00:00:00–00:00:01 (转写 得分 0.0328)\n"));
  }
}

TEST_F(SemanticSearchTest, ServiceDownDegradesAutoButFailsSemantic) {
  // A loopback port where no service is expected to listen, so the query cannot be embedded. Auto
  // falls back to keyword and says so in its label; a mode that was asked for by name fails
  // instead.
  const std::string down = "http://127.0.0.1:1/v1";
  CliRun a = Search({"预算"}, down);
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_THAT(a.out, ::testing::StartsWith("（模式 关键词（语义暂不可用，已自动改用关键词））\n[1] s.mp4"));
  CliRun s = Search({"-mode", "semantic", "预算"}, down);
  EXPECT_EQ(s.status, 1);
  EXPECT_THAT(s.err, HasSubstr("❌ "));
}

TEST(FmtTTest, TruncatesToWholeSeconds) {
  EXPECT_EQ(fmtT(3725.9), "01:02:05");
  EXPECT_EQ(fmtT(360000), "100:00:00");
  // Rounding would carry this to 00:01:00.
  EXPECT_EQ(fmtT(59.999), "00:00:59");
  EXPECT_EQ(fmtT(0), "00:00:00");
}

TEST(ModeLabelTest, Labels) {
  EXPECT_EQ(ModeLabel("keyword"), "关键词");
  EXPECT_EQ(ModeLabel("semantic"), "语义");
  EXPECT_EQ(ModeLabel("hybrid"), "混合");
  EXPECT_EQ(ModeLabel("keyword(语义降级)"), "关键词（语义暂不可用，已自动改用关键词）");
  // The opening bracket after "keyword" is enough to select the degraded label, whatever follows
  // it. A name that is not known comes back unchanged, capitals included.
  EXPECT_EQ(ModeLabel("keyword("), "关键词（语义暂不可用，已自动改用关键词）");
  EXPECT_EQ(ModeLabel("Semantic"), "Semantic");
}

TEST(SortImageHitsTest, ScoreDescendingNaNLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<db::Hit> hits;
  // Several NaNs scattered among the numbers: a plain greater-than comparison is not a valid
  // ordering for std::sort once NaN is present, so the sort must handle it explicitly.
  for (double s : {0.2, nan, 0.9, nan, 0.5, 0.1, nan, 0.7}) {
    db::Hit h;
    h.Score = s;
    hits.push_back(h);
  }
  std::vector<db::Hit> all = hits;
  // A limit above the size keeps all eight hits: five numbers in falling order, then three NaNs.
  // These need std::isnan, since NaN never compares equal to itself.
  SortImageHits(all, 100);
  ASSERT_EQ(all.size(), 8u);
  std::vector<double> want = {0.9, 0.7, 0.5, 0.2, 0.1};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(all[i].Score, want[i]);
  for (size_t i = want.size(); i < all.size(); ++i) EXPECT_TRUE(std::isnan(all[i].Score));
  std::vector<db::Hit> two = hits;
  SortImageHits(two, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].Score, 0.7);
  SortImageHits(hits, 0);
  EXPECT_TRUE(hits.empty());
}

}  // namespace
}  // namespace tavik::app
