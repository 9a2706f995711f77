/*
 * Exercises combined keyword, semantic and visual search, first through ExecuteSearch and then
 * through the HTTP handler. Fixtures fill a folder with rows and vectors of chosen scores, attach
 * it to a server running fake engines, and compare the hits with the rows that each leg should
 * find. EngineCalls counts the embeddings requested, so a test can also tell whether a leg ran,
 * was skipped or stopped the search. Each fixture calls Done before its folder is attached, and
 * the counters and log are declared ahead of the server so that they outlive it.
 */
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/strings.h"
#include "embedding/from_config.h"
#include "platform/http/client.h"
#include "platform/http/testing/raw_conn.h"
#include "platform/http/testing/request.h"
#include "platform/http/url.h"
#include "platform/json/parse.h"
#include "platform/json/record.h"
#include "server/search_test_support.h"
#include "tests/support/fake_service.h"

namespace tavik::server {
namespace {

using testing::Recorder;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::ClipVec;
using testing::EngineCalls;
using testing::FakeEngineSettings;
using testsupport::LineLog;
using testing::Must;
using testing::SearchFolder;
using testing::SearchHTTP;
using testing::SearchServer;
using testing::TextVec;

// One video whose rows tell the legs apart for the query "预算": only the
// keyword leg finds `kw`, only the semantic leg `sem` (text vectors of
// "text-m"), only the visual leg the grid of `described` (CLIP vectors of
// "clip-m").
//
//   text-m: segment sem 0.9, segment zero ("嗯") 0.95, shot described 0.5,
//           grid blank 0.45, audio blank 0.2
//   clip-m: grid described 0.8, grid blank 0.1
struct Library {
  // Held by pointer so that returning or moving a Library leaves the SearchFolder at the same
  // address.
  std::unique_ptr<SearchFolder> folder;
  std::string video;
  int64_t sem = 0, zero = 0, kw = 0;
  // Shot ids. The grid and audio vectors are stored under them too, so one id can appear as shot,
  // grid and audio.
  int64_t described = 0, blank = 0;

  // The id alone is ambiguous: `blank` comes back both as a grid and as an audio hit, and a
  // segment may share a number with a shot. Type and id together name one hit.
  std::string Tag(std::string_view type, int64_t id) const { return Sprintf("%s:%d", type, id); }
};

Library MakeLibrary(std::string_view engine) {
  Library lib;
  lib.folder = std::make_unique<SearchFolder>(engine);
  SearchFolder& f = *lib.folder;
  lib.video = f.AddVideo(1);
  // Only the third text contains 预算. The first is about spending without using the word, so the
  // keyword leg cannot find it and its vector must.
  auto segs = f.AddSegments(lib.video, {{0, "", 0, 2, "会议开始讨论开支"}, {0, "", 2, 3, "嗯"}, {0, "", 3, 5, "预算表格"}});
  lib.sem = segs[0];
  lib.zero = segs[1];
  lib.kw = segs[2];
  // Neither caption contains the query, so a shot or grid hit can come only from a vector.
  auto shots = f.AddShots(lib.video, {{0, "", 0, 4, "frames/v/1.jpg", "白板"}, {0, "", 12, 15.5, "frames/v/2.jpg", ""}});
  lib.described = shots[0];
  lib.blank = shots[1];
  // `kw` gets no vector in either space; giving it one would let the semantic leg find it and
  // spoil it as the keyword marker.
  f.AddVector("text-m", "segment", lib.sem, lib.video, TextVec(0.9));
  f.AddVector("text-m", "segment", lib.zero, lib.video, TextVec(0.95));
  f.AddVector("text-m", "shot", lib.described, lib.video, TextVec(0.5));
  f.AddVector("text-m", "grid", lib.blank, lib.video, TextVec(0.45));
  f.AddVector("text-m", "audio", lib.blank, lib.video, TextVec(0.2));
  f.AddVector("clip-m", "grid", lib.described, lib.video, ClipVec(0.8));
  f.AddVector("clip-m", "grid", lib.blank, lib.video, ClipVec(0.1));
  f.Done();
  return lib;
}

// Keeps the order of the hits, so callers can check ranking as well as membership.
std::vector<std::string> Tags(const SearchOut& out) {
  std::vector<std::string> tags;
  for (const Hit& h : out.Hits.records) tags.push_back(Sprintf("%s:%d", h.Type, h.ID));
  return tags;
}

bool Has(const std::vector<std::string>& tags, const std::string& tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// One row of the mode table: the engine set-up and requested mode, then what must come back. The
// reported mode and the legs that ran are checked apart because they can differ: auto without a
// text engine reports "keyword" yet still returns visual hits.
struct ModeCase {
  std::string name;
  std::string mode;
  // Text engine: "ok", "off", "bad" (fails to build), "fail" (fails every
  // query), "clip-m" (a separate engine named like the CLIP engine),
  // "gemma" (the unified engine serves both).
  std::string text;
  std::string clip;  // "ok", "off", "bad", "fail", "empty" (answers no vector)
  bool clip_text_query;
  std::string want_mode;  // "" when the search fails
  std::string want_legs;  // the legs whose rows came back, "kw+sem+vis"
  // Separates an engine that was never asked (0) from one that was asked and failed (1), which the
  // hits alone cannot show.
  int want_queries;       // text embeddings asked for
  int want_clip_texts;    // CLIP text embeddings asked for
  std::string want;       // the failure, or a warning line logged
};

// Starts from settings where both engines work and changes only what the case names, so "ok" needs
// no branch. A "bad" backend breaks while the engine is built, so no query is counted; a "fail"
// model builds and breaks on its first query, which is counted.
config::Config SettingsFor(const ModeCase& c) {
  config::Config cfg = FakeEngineSettings();
  cfg.ClipTextQuery = c.clip_text_query;
  if (c.text == "off") cfg.EmbedBackend = "off";
  if (c.text == "bad") cfg.EmbedBackend = "bad";
  if (c.text == "fail") cfg.EmbedModel = "fail";
  if (c.text == "clip-m") cfg.EmbedModel = "clip-m";
  if (c.text == "gemma") {
    cfg.MultimodalBackend = "gemma";
    cfg.MultimodalModel = "mm-m";
  }
  if (c.clip == "off") cfg.ClipBackend = "";
  if (c.clip == "bad") cfg.ClipBackend = "bad";
  // The word in the table doubles as the model name, which selects the fake's behaviour.
  if (c.clip == "fail" || c.clip == "empty") cfg.ClipModel = c.clip;
  return cfg;
}

class SearchModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(SearchModeTest, ChoosesTheLegs) {
  const ModeCase& c = GetParam();
  Library lib = MakeLibrary(vstore::kEngineBlob);
  EngineCalls calls;
  LineLog log;
  auto s = SearchServer(SettingsFor(c), calls, &log);
  ASSERT_FALSE(s->GetFolders().Attach(lib.folder->Path()).error);

  // The padding around the query checks trimming: out->Query must be the bare word. The empty
  // folder list stands for all attached folders, here just the one.
  Result<SearchOut> out = s->GetSearches().ExecuteSearch({}, "  预算\t", c.mode, 0, {}, {});
  EXPECT_EQ(calls.queries, c.want_queries);
  EXPECT_EQ(calls.clip_texts, c.want_clip_texts);
  // An empty want_mode marks a case that must fail. The call counts are checked before this
  // branch, so they hold for failures too: a failed semantic query leaves clip_texts at 0, while a
  // failed visual one has already cost one text embedding.
  if (c.want_mode.empty()) {
    // The streamed text is evaluated only when the assertion fails, that is when a value exists,
    // so reading out->Mode here is valid.
    ASSERT_FALSE(out.has_value()) << "mode " << out->Mode;
    EXPECT_EQ(out.error().message(), c.want);
    s->Close();
    return;
  }
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->Query, "预算");
  EXPECT_EQ(out->Mode, c.want_mode);
  const std::vector<std::string> tags = Tags(*out);
  std::vector<std::string> legs;
  // Each leg is recognised by the one row that it alone can find. The pieces are appended in a
  // fixed order so that the joined string can be compared with want_legs.
  if (Has(tags, lib.Tag("segment", lib.kw))) legs.push_back("kw");
  if (Has(tags, lib.Tag("segment", lib.sem))) legs.push_back("sem");
  if (Has(tags, lib.Tag("grid", lib.described))) legs.push_back("vis");
  EXPECT_EQ(strings::Join(legs, "+"), c.want_legs) << strings::Join(tags, " ");
  // Total must equal the number of hits returned.
  EXPECT_EQ(out->Total, static_cast<int64_t>(tags.size()));
  if (c.want.empty()) {
    // A case that expects no warning must log nothing at all, so an engine that is merely off or
    // failed to build has to stay silent here.
    EXPECT_THAT(log.Lines(), IsEmpty());
  } else {
    EXPECT_THAT(log.Lines(), ElementsAre(c.want));
  }
  s->Close();
}

// In the auto rows a leg that fails at query time is dropped with one warning and the others still
// answer. The same failure under an explicit hybrid or semantic mode ends the search with an
// error. Mode names match in any letter case, but surrounding spaces are not removed.
INSTANTIATE_TEST_SUITE_P(
    Modes, SearchModeTest,
    ::testing::Values(
        ModeCase{"AutoAllEngines", "auto", "ok", "ok", true, "hybrid", "kw+sem+vis", 1, 1, ""},
        ModeCase{"EmptyIsAuto", "", "ok", "off", true, "hybrid", "kw+sem", 1, 0, ""},
        ModeCase{"AutoWithoutTextEngineKeepsVisual", "Auto", "off", "ok", true, "keyword", "kw+vis", 0, 1, ""},
        ModeCase{"AutoTextEngineBroken", "auto", "bad", "ok", true, "keyword", "kw+vis", 0, 1, ""},
        ModeCase{"AutoQueryFailureSkipsSemantic", "auto", "fail", "ok", true, "hybrid", "kw+vis", 1, 1,
                 "⚠️  智能搜索的语义部分不可用，本次自动改用关键词: embedding: 服务暂不可用"},
        ModeCase{"AutoClipFailureSkipsVisual", "AUTO", "ok", "fail", true, "hybrid", "kw+sem", 1, 1,
                 "⚠️  智能搜索的画面匹配部分不可用，本次跳过: clip: 推理失败"},
        ModeCase{"AutoClipWithoutVectorSkipsVisual", "auto", "ok", "empty", true, "hybrid", "kw+sem", 1, 1,
                 "⚠️  智能搜索的画面匹配部分不可用，本次跳过: 画面匹配引擎没有返回查询向量"},
        ModeCase{"ClipTextQueryOff", "auto", "ok", "ok", false, "hybrid", "kw+sem", 1, 0, ""},
        ModeCase{"ClipBroken", "auto", "ok", "bad", true, "hybrid", "kw+sem", 1, 0, ""},
        // Two engines of one name count as one: their grid vectors are the
        // semantic leg's.
        ModeCase{"EnginesOfOneName", "auto", "clip-m", "ok", true, "hybrid", "kw", 1, 0, ""},
        ModeCase{"UnifiedEngineNeverRunsVisual", "auto", "gemma", "ok", true, "hybrid", "kw", 1, 0, ""},
        ModeCase{"KeywordInCapitals", "KEYWORD", "ok", "ok", true, "keyword", "kw", 0, 0, ""},
        ModeCase{"Hybrid", "hybrid", "ok", "ok", true, "hybrid", "kw+sem+vis", 1, 1, ""},
        ModeCase{"Semantic", "Semantic", "ok", "ok", true, "semantic", "sem+vis", 1, 1, ""},
        ModeCase{"HybridWithoutTextEngine", "hybrid", "off", "ok", true, "", "", 0, 0,
                 "语义搜索未启用（需配置 TAVIK_EMBED_BACKEND=local/http 并重建索引）"},
        ModeCase{"SemanticTextEngineBroken", "semantic", "bad", "ok", true, "", "", 0, 0,
                 "语义搜索不可用: embedding: 未知后端 \"bad\"（可选 off/local/http）（检查 TAVIK_EMBED_* 配置）"},
        ModeCase{"SemanticQueryFailure", "semantic", "fail", "ok", true, "", "", 1, 0,
                 "语义搜索失败: embedding: 服务暂不可用"},
        ModeCase{"HybridClipFailure", "hybrid", "ok", "fail", true, "", "", 1, 1, "画面匹配失败: clip: 推理失败"},
        ModeCase{"HybridClipWithoutVector", "hybrid", "ok", "empty", true, "", "", 1, 1,
                 "画面匹配失败: 画面匹配引擎没有返回查询向量"},
        ModeCase{"ModeIsNotTrimmed", " auto", "ok", "ok", true, "", "", 0, 0,
                 "未知 mode \" auto\"（可选 auto/keyword/semantic/hybrid）"},
        ModeCase{"UnknownModeShownLowered", "Fuzzy", "ok", "ok", true, "", "", 0, 0,
                 "未知 mode \"fuzzy\"（可选 auto/keyword/semantic/hybrid）"}),
    [](const auto& info) { return info.param.name; });

struct FloorCase {
  std::string name;
  // A negative value turns the floor off, so even the 0.2 audio row stays. Zero takes the engine's
  // default, which keeps 0.45 and drops 0.2. A positive value is used as given: 0.6 leaves only
  // the 0.9 segment.
  double semantic_min;
  // Unlike the semantic floor, zero brings in no stricter default: grids at 0.8 and 0.1 both stay.
  // With 0.5 only the first does.
  double visual_min;
  bool clip_text_query;
  // Hits in order: "sem", "zero", "described", "blank" with their kind.
  std::vector<std::string> want;
};

class SearchFloorTest : public ::testing::TestWithParam<std::tuple<std::string, FloorCase>> {};

// Both stores: the catalogue's own and sqlite-vec.
TEST_P(SearchFloorTest, KeepsMatchesAtTheirFloor) {
  const auto& [engine, c] = GetParam();
  Library lib = MakeLibrary(engine);
  config::Config cfg = FakeEngineSettings();
  cfg.SearchSemanticMin = c.semantic_min;
  cfg.SearchVisualMin = c.visual_min;
  cfg.ClipTextQuery = c.clip_text_query;
  EngineCalls calls;
  auto s = SearchServer(cfg, calls);
  ASSERT_FALSE(s->GetFolders().Attach(lib.folder->Path()).error);
  auto out = Must(s->GetSearches().ExecuteSearch({}, "预算", "semantic", 20, {lib.folder->Path()}, {}));
  const std::map<std::string, int64_t> rows = {
      {"sem", lib.sem}, {"zero", lib.zero}, {"described", lib.described}, {"blank", lib.blank}};
  // The table is built before any database row exists, so it uses names, which are turned into ids
  // here. "segment:sem" splits at the colon into the type "segment" and the id stored under "sem".
  // A name missing from `rows` makes at() throw.
  std::vector<std::string> want;
  for (const std::string& w : c.want) {
    const size_t colon = w.find(':');
    want.push_back(lib.Tag(w.substr(0, colon), rows.at(w.substr(colon + 1))));
  }
  EXPECT_THAT(Tags(out), ElementsAreArray(want));
  s->Close();
}

// Combine runs each of the five floors against both stores, ten tests in all. The engine name is
// put in front of the case name to keep the test names unique.
INSTANTIATE_TEST_SUITE_P(
    Floors, SearchFloorTest,
    ::testing::Combine(
        ::testing::Values(std::string(vstore::kEngineBlob), std::string(vstore::kEngineSqliteVec)),
        ::testing::Values(
            // The meaningless segment scores best and is dropped at every floor.
            FloorCase{"NoFloor", -1, 0, false,
                      {"segment:sem", "shot:described", "grid:blank", "audio:blank"}},
            FloorCase{"EngineDefault", 0, 0, false, {"segment:sem", "shot:described", "grid:blank"}},
            FloorCase{"Configured", 0.6, 0, false, {"segment:sem"}},
            FloorCase{"VisualKeepsEveryGrid", 0.99, 0, true, {"grid:described", "grid:blank"}},
            FloorCase{"VisualFloor", 0.99, 0.5, true, {"grid:described"}})),
    [](const auto& info) { return std::get<0>(info.param) + std::get<1>(info.param).name; });

// The parameter is the vector store, so both must give the same fused results.
class SearchEngineTest : public ::testing::TestWithParam<std::string> {};

// The same shot first in the keyword and the semantic list: one hit with
// 1/61 + 1/61, as the keyword leg's record, which has no grid image.
TEST_P(SearchEngineTest, FusedHitKeepsTheKeywordRecord) {
  SearchFolder f(GetParam());
  const std::string v = f.AddVideo(1);
  auto shots = f.AddShots(v, {{0, "", 3, 6, "frames/v/1.jpg", "预算白板"}});
  f.AddVector("text-m", "shot", shots[0], v, TextVec(0.9));
  f.Done();
  config::Config cfg = FakeEngineSettings();
  // Leaves the visual leg out, so the fused score has exactly two parts.
  cfg.ClipBackend = "";
  EngineCalls calls;
  auto s = SearchServer(cfg, calls);
  ASSERT_FALSE(s->GetFolders().Attach(f.Path()).error);
  auto out = Must(s->GetSearches().ExecuteSearch({}, "预算", "hybrid", 0, {}, {}));
  ASSERT_EQ(out.Total, 1);
  const Hit& h = out.Hits.records[0];
  EXPECT_EQ(h.Type, "shot");
  EXPECT_EQ(h.ID, shots[0]);
  // Exact comparison of doubles is sound here: adding 1/61 to itself only doubles it, which brings
  // in no rounding, so the sum equals 2.0 / 61 bit for bit.
  EXPECT_EQ(h.Score, 2.0 / 61);
  EXPECT_EQ(h.GridImage, "");
  EXPECT_EQ(h.Text, "预算白板");
  EXPECT_EQ(h.Folder, f.Path());
  s->Close();
}

// Folders are searched in the order requested and each leg's list is their
// lists one after another, not sorted again by score (the later folders
// score higher here): ranks run on across folders.
TEST_P(SearchEngineTest, LegsRunFolderAfterFolder) {
  std::vector<std::unique_ptr<SearchFolder>> folders;
  for (int i = 0; i < 3; ++i) {
    folders.push_back(std::make_unique<SearchFolder>(GetParam()));
    SearchFolder& f = *folders.back();
    const std::string v = f.AddVideo(1);
    auto segs = f.AddSegments(v, {{0, "", 0, 1, "预算 一"}, {0, "", 1, 2, "开支"}});
    // Gives the folders scores of 0.5, 0.6 and 0.7. If the semantic list were sorted again by
    // score, folder 2 would take rank 1 and its 开支 would come second in the result instead of
    // last.
    f.AddVector("text-m", "segment", segs[1], v, TextVec(0.5 + 0.1 * i));
    f.Done();
  }
  EngineCalls calls;
  auto s = SearchServer(FakeEngineSettings(), calls);
  // Registered in the other order: the request decides.
  for (int i = 2; i >= 0; --i) ASSERT_FALSE(s->GetFolders().Attach(folders[i]->Path()).error);
  const std::vector<std::string> asked = {folders[0]->Path(), folders[1]->Path(), folders[2]->Path()};
  auto out = Must(s->GetSearches().ExecuteSearch({}, "预算", "hybrid", 0, asked, {}));
  std::vector<std::string> order;
  for (const Hit& h : out.Hits.records) order.push_back(h.Folder + " " + h.Text);
  // Keyword ranks 1-3 and semantic ranks 1-3 interleave, ties in the order
  // first met: every keyword hit before the semantic hit of equal rank.
  EXPECT_THAT(order, ElementsAre(asked[0] + " 预算 一", asked[0] + " 开支", asked[1] + " 预算 一",
                                 asked[1] + " 开支", asked[2] + " 预算 一", asked[2] + " 开支"));
  EXPECT_EQ(calls.queries, 1) << "one embedding per leg, not per folder";
  EXPECT_EQ(calls.clip_texts, 1);
  s->Close();
}

INSTANTIATE_TEST_SUITE_P(Stores, SearchEngineTest,
                         ::testing::Values(std::string(vstore::kEngineBlob), std::string(vstore::kEngineSqliteVec)));

TEST(SearchTest, EmptyQueryAndNoFoldersReturnEmpty) {
  EngineCalls calls;
  auto s = SearchServer(FakeEngineSettings(), calls);
  // Before any folder is looked at: an unregistered one does not matter.
  auto blank = Must(s->GetSearches().ExecuteSearch({}, " \t　", "Hybrid", 5, {"/nowhere"}, {"title"}));
  // The mode is echoed just as it was sent, "Hybrid" with its capital, and the unknown field
  // "title" raises no error, because a blank query returns before either is examined.
  EXPECT_EQ(Must(json::Marshal(blank)), R"({"query":"","mode":"Hybrid","total":0,"hits":[]})");
  auto none = Must(s->GetSearches().ExecuteSearch({}, "预算", "", 5, {}, {}));
  EXPECT_EQ(Must(json::Marshal(none)), R"({"query":"预算","mode":"","total":0,"hits":[]})");
  EXPECT_EQ(calls.queries + calls.clip_texts, 0);
  // With a real query the folder list is resolved, so the same path that was ignored above is now
  // an error.
  auto unregistered = s->GetSearches().ExecuteSearch({}, "预算", "", 5, {"/nowhere"}, {});
  ASSERT_FALSE(unregistered.has_value());
  EXPECT_EQ(unregistered.error().message(), "folder 未注册: /nowhere（先用 index_folder 注册）");
  s->Close();
}

// Keyword and store failures fail every mode, the lenient one included.
TEST(SearchTest, CatalogueErrorsFailEveryMode) {
  Library lib = MakeLibrary(vstore::kEngineBlob);
  EngineCalls calls;
  auto s = SearchServer(FakeEngineSettings(), calls);
  ASSERT_FALSE(s->GetFolders().Attach(lib.folder->Path()).error);
  auto sources = Must(s->GetFolders().For({lib.folder->Path()}));
  // Closes the catalogue handle that the searches use while the folder stays registered, so the
  // failure comes from the store and not from the folder lookup.
  Must(sources[0].db->Close());
  for (std::string mode : {"auto", "keyword", "semantic"}) {
    SCOPED_TRACE(mode);
    auto out = s->GetSearches().ExecuteSearch({}, "预算", mode, 0, {}, {});
    ASSERT_FALSE(out.has_value());
    // Checks the error's identity, not its text, so the cause must survive any wrapping on the way
    // up.
    EXPECT_TRUE(Is(out.error(), db::ErrClosed)) << out.error().message();
  }
  s->Close();
}

TEST(SearchTest, UnknownFieldFailsAfterTheSearch) {
  Library lib = MakeLibrary(vstore::kEngineBlob);
  EngineCalls calls;
  auto s = SearchServer(FakeEngineSettings(), calls);
  ASSERT_FALSE(s->GetFolders().Attach(lib.folder->Path()).error);
  auto out = s->GetSearches().ExecuteSearch({}, "预算", "auto", 0, {}, {"video_id", "title"});
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error().message(), StartsWith("未知字段 \"title\"；可选：folder, video_id,"));
  // The count of one shows that the query was embedded before the field list was rejected: a bad
  // field still costs a full search.
  EXPECT_EQ(calls.queries, 1);
  auto projected = Must(s->GetSearches().ExecuteSearch({}, "预算", "keyword", 0, {}, {"type", "id", "type"}));
  // Projection follows the order of the requested fields and writes a repeated name once: type,
  // id, type gives an object with two keys.
  EXPECT_EQ(Must(json::Marshal(projected.Hits)), Sprintf(R"([{"type":"segment","id":%d}])", lib.kw));
  s->Close();
}

// The real remote text engine against a loopback service that speaks the
// embeddings API.
TEST(SearchTest, SemanticLegThroughTheHTTPEngine) {
  Library lib = MakeLibrary(vstore::kEngineBlob);
  // Answers any request with the same single vector at index 0, the query vector kTextQuery, so
  // the rows should score as they do with the fake engine.
  testsupport::FakeService svc([](const testsupport::RecordedRequest&) {
    const std::pair<int64_t, std::vector<float>> entries[] = {{0, testing::kTextQuery}};
    return testsupport::CannedReply{.body = testsupport::EmbeddingsReply(entries)};
  });
  config::Config cfg = FakeEngineSettings();
  cfg.EmbedBackend = "http";
  cfg.EmbedBaseURL = svc.url() + "/v1";
  cfg.EmbedModel = "text-m";
  cfg.ClipBackend = "";
  EngineCalls calls;
  EngineFactories factories = testing::SearchFakes(calls);
  // Only the text factory is replaced by the real one; the others stay fakes.
  factories.text = embedding::FromConfig;
  auto s = SearchServer(cfg, calls, nullptr, factories);
  ASSERT_FALSE(s->GetFolders().Attach(lib.folder->Path()).error);
  auto out = Must(s->GetSearches().ExecuteSearch({}, "预算", "semantic", 0, {}, {}));
  // Ordered by score: 0.9, 0.5, 0.45. The audio row at 0.2 and the meaningless segment at 0.95
  // must both be absent.
  EXPECT_THAT(Tags(out), ElementsAre(lib.Tag("segment", lib.sem), lib.Tag("shot", lib.described),
                                     lib.Tag("grid", lib.blank)));
  ASSERT_EQ(svc.requests().size(), 1u);
  EXPECT_EQ(svc.requests()[0].target, "/v1/embeddings");
  auto body = Must(json::Parse(svc.requests()[0].body));
  // The trimmed query must be sent as a one-element array with nothing added to it.
  EXPECT_EQ(Must(json::Marshal(*body.Find("input"))), R"(["预算"])");
  s->Close();
}

// Searches share the engines, handles and stores: many at once agree with
// one alone, and a folder detached under them fails them cleanly.
TEST(SearchConcurrencyTest, ConcurrentSearchesAgreeAndSurviveADetach) {
  Library lib = MakeLibrary(vstore::kEngineSqliteVec);
  // A second folder for the detach phase, so that detaching it cannot disturb the folder used for
  // the comparison.
  Library other = MakeLibrary(vstore::kEngineBlob);
  EngineCalls calls;
  auto s = SearchServer(FakeEngineSettings(), calls);
  ASSERT_FALSE(s->GetFolders().Attach(lib.folder->Path()).error);
  ASSERT_FALSE(s->GetFolders().Attach(other.folder->Path()).error);
  const std::vector<std::string> folders = {lib.folder->Path()};
  // The baseline is taken before any thread starts. The whole serialised answer is compared, so a
  // change in order or score counts as a mismatch, not just a missing hit.
  const std::string want = Must(json::Marshal(Must(s->GetSearches().ExecuteSearch({}, "预算", "hybrid", 0, folders, {}))));

  std::atomic<int> mismatches{0};
  {
    // The jthreads join when this scope closes, so all 160 searches are finished before the
    // counter is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          auto out = s->GetSearches().ExecuteSearch({}, "预算", "hybrid", 0, folders, {});
          // The test for failure comes first, so *out is read only when there is a value.
          if (!out || Must(json::Marshal(*out)) != want) ++mismatches;
        }
      });
    }
  }
  EXPECT_EQ(mismatches.load(), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        while (!stop.load()) {
          if (!s->GetSearches().ExecuteSearch({}, "预算", "auto", 0, {other.folder->Path()}, {"vsx", "text"})) ++failed;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(s->GetFolders().Detach(other.folder->Path(), false).found);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Must be set before the scope closes: the jthread destructors join, and the loops watch only
    // this flag, so otherwise the test would hang.
    stop = true;
  }
  EXPECT_GT(failed.load(), 0) << "searches after the detach find the folder unregistered";
  s->Close();
}

// The handlers, over loopback HTTP.

struct SearchReply {
  int status = 0;
  std::string body;
};

// Sends one request with a fresh client. An error status such as 400 comes back as an ordinary
// reply for the caller to check.
SearchReply CallTool(const http::ClientRequest& req) {
  http::Client client;
  auto r = Must(client.Do(req));
  return {r.status, r.body};
}

// The query is appended as it stands, so callers must escape values themselves.
SearchReply Get(const SearchHTTP& api, std::string_view query) { return CallTool({.url = api.URL("/api/search?" + std::string(query))}); }

SearchReply Post(const SearchHTTP& api, std::string body) {
  return CallTool({.method = "POST", .url = api.URL("/api/search"), .body = std::move(body)});
}

int64_t TotalOf(const SearchReply& r) {
  auto v = Must(json::Parse(r.body));
  // A total that is not an integer becomes -1, which equals no expected count and so shows up as a
  // failed comparison.
  return v.Find("total")->ToInt64().value_or(-1);
}

TEST(SearchHandlerTest, LimitsOfGetAndPost) {
  SearchFolder f;
  const std::string v = f.AddVideo(1);
  std::vector<db::Segment> many;
  // 1100 matching rows exceed the largest limit, so each total below is set by the limit and not
  // by running out of hits.
  for (int i = 0; i < 1100; ++i) many.push_back({0, "", double(i), double(i) + 1, Sprintf("预算 %d", i)});
  f.AddSegments(v, many);
  f.Done();
  EngineCalls calls;
  auto s = SearchServer(FakeEngineSettings(), calls);
  ASSERT_FALSE(s->GetFolders().Attach(f.Path()).error);
  SearchHTTP api(*s);
  const std::string q = "q=" + http::QueryEscape("预算") + "&mode=keyword";
  struct Row {
    std::string get_limit;  // appended to the query as it is
    int64_t want;
  };
  // GET uses 20 when the limit is missing, zero, negative or not a number, and caps it at 100.
  // Surrounding spaces are dropped, and the first of two limits counts.
  for (const Row& row : {Row{"", 20}, Row{"&limit=500", 100}, Row{"&limit=0", 20}, Row{"&limit=x", 20},
                         Row{"&limit=%207%20", 7}, Row{"&limit=-3", 20}, Row{"&limit=7&limit=9", 7}}) {
    SCOPED_TRACE(row.get_limit);
    SearchReply r = Get(api, q + row.get_limit);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(TotalOf(r), row.want);
  }
  // POST shares the default of 20 but allows up to 1000, so 150, which GET would cut to 100,
  // passes unchanged.
  for (const Row& row : {Row{"5000", 1000}, Row{"0", 20}, Row{"150", 150}}) {
    SCOPED_TRACE(row.get_limit);
    // The limit is pasted in unquoted, so it arrives as a JSON number.
    SearchReply r = Post(api, R"({"query":"预算","mode":"keyword","limit":)" + row.get_limit + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(TotalOf(r), row.want);
  }
  s->Close();
}

TEST(SearchHandlerTest, GetFoldersInOrderEachOnce) {
  std::vector<std::unique_ptr<SearchFolder>> folders;
  for (int i = 0; i < 3; ++i) {
    folders.push_back(std::make_unique<SearchFolder>());
    SearchFolder& f = *folders.back();
    f.AddSegments(f.AddVideo(1), {{0, "", 0, 1, "预算"}});
    f.Done();
  }
  EngineCalls calls;
  auto s = SearchServer(FakeEngineSettings(), calls);
  // Registered last to first, so request order and registration order give different results.
  for (int i = 2; i >= 0; --i) ASSERT_FALSE(s->GetFolders().Attach(folders[i]->Path()).error);
  SearchHTTP api(*s);
  const std::string a = folders[0]->Path(), b = folders[1]->Path(), c = folders[2]->Path();
  auto foldersOf = [&](const std::string& query) {
    SearchReply r = Get(api, "q=" + http::QueryEscape("预算") + query);
    // EXPECT rather than ASSERT: a failing ASSERT does a bare return, which does not compile in a
    // lambda that returns a vector.
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    auto v = Must(json::Parse(r.body));
    for (const json::Value& h : *v.Find("hits")->if_array()) out.emplace_back(h.Find("folder")->AsString());
    return out;
  };
  // The single `folder` comes first, then the comma list. The empty entry between the commas is
  // skipped and the space around `c` is trimmed.
  EXPECT_THAT(foldersOf("&folder=" + http::QueryEscape(a) + "&folders=" + http::QueryEscape(b + ",, " + c + " ")),
              ElementsAre(a, b, c));
  // `b` is named by both parameters and keeps its first place, so the answer is b, a and not b, a,
  // b.
  EXPECT_THAT(foldersOf("&folder=" + http::QueryEscape(b) + "&folders=" + http::QueryEscape(a + "," + b)),
              ElementsAre(b, a));
  EXPECT_THAT(foldersOf(""), ElementsAre(c, b, a)) << "all folders, in registration order";
  s->Close();
}

TEST(SearchHandlerTest, AnswersErrorsAsPlainText) {
  Library lib = MakeLibrary(vstore::kEngineBlob);
  EngineCalls calls;
  auto s = SearchServer(FakeEngineSettings(), calls);
  ASSERT_FALSE(s->GetFolders().Attach(lib.folder->Path()).error);
  SearchHTTP api(*s);

  SearchReply bad_body = Post(api, "{\"query\": 5}");
  EXPECT_EQ(bad_body.status, 400);
  EXPECT_THAT(bad_body.body, StartsWith("请求体解析失败: "));
  SearchReply unknown = Post(api, R"({"query":"预算","folders":["/nowhere"]})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "folder 未注册: /nowhere（先用 index_folder 注册）\n");
  SearchReply mode = Get(api, "q=x&mode=fast");
  EXPECT_EQ(mode.status, 400);
  EXPECT_EQ(mode.body, "未知 mode \"fast\"（可选 auto/keyword/semantic/hybrid）\n");

  // POST projects; GET never does.
  SearchReply projected = Post(api, R"({"query":"预算","mode":"keyword","fields":["text","source"]})");
  EXPECT_EQ(projected.status, 200);
  // An empty value is still written once its field is asked for, and the JSON ends with a newline.
  EXPECT_EQ(projected.body, R"({"query":"预算","mode":"keyword","total":1,"hits":[{"text":"预算表格","source":""}]})"
                            "\n");
  SearchReply got = Get(api, "q=" + http::QueryEscape("预算") + "&mode=keyword&fields=text");
  // Although the request asks for text alone, the filename is present, so the parameter had no
  // effect.
  EXPECT_THAT(got.body, HasSubstr(R"("filename":"1.mp4")"));

  // HEAD reaches the GET route and the handler refuses it.
  http::testing::RawConn conn(api.Port());
  ASSERT_TRUE(conn.Send("HEAD /api/search?q=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // A reply to HEAD announces a length but carries no body; the flag tells the reader not to wait
  // for one.
  auto head = conn.ReadReply(/*head=*/true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 405);
  // Counts the error text with its newline: 18 + 1 bytes.
  EXPECT_EQ(head->headers.Get("Content-Length"), "19");
  auto req = http::testing::MakeRequest({.method = "HEAD", .target = "/api/search?q=x"});
  Recorder w;
  // Calls the handler directly because the body cannot be seen over the wire for HEAD; the
  // recorder keeps what was written.
  s->GetSearches().HandleSearch(w, *req);
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.body, "method not allowed\n");
  s->Close();
}

}  // namespace
}  // namespace tavik::server
