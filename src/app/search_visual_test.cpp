// Picture search through the executable with the real CLIP engine (a small
// generated model on the real ONNX Runtime) over catalogues that keep their
// vectors in either engine: the catalogue's own table and sqlite-vec.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_test_support.h"
#include "clip/local.h"
#include "config/settings.h"
#include "db/db.h"
#include "platform/json/parse.h"
#include "platform/ort/testing/make_model.h"
#include "platform/ort/testing/test_env.h"
#include "tests/support/media_fixtures.h"
#include "vstore/engine.h"
#include "vstore/sqlite_vec.h"

namespace tavik::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::CliHome;
using testing::CliRun;
using testing::EnvList;

// The model is generated from this script when the suite starts.
const std::string kScript = std::string(TAVIK_SOURCE_DIR) + "/src/clip/testdata/clip_model.py";
// Names the variant to generate and also the CLIP model in the settings, both here and in the
// command's environment; the uses must agree.
const std::string kVariant = "unified";
const std::string kVideo(64, 'c');
// The query whose own CLIP vector is stored for the third shot,
// so that a text query scores it exactly 1 against the picture floor.
const std::string kTextQuery = "crimson scene";

// Writes a single-colour PNG and returns its path. The colour goes straight into FFmpeg's filter
// text, so it must be a name or a #rrggbb value. The source has no end of its own, hence the limit
// of one frame. ASSERT cannot be used in a function that returns a value, so a failure is recorded
// and yields an empty path.
std::string Picture(const std::string& colour) {
  Result<std::string> p = testsupport::FFmpegFixture(
      ".png", {"-f", "lavfi", "-i", "color=c=" + colour + ":s=320x240", "-frames:v", "1"});
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return p.value_or("");
}

// The parameter is the name of a vector engine and selects the folder to search. The set-up runs
// once for both parameters and writes both folders with the same vectors, so each test expects the
// same hits from either engine.
class VisualSearchTest : public ::testing::TestWithParam<std::string_view> {
 protected:
  static void SetUpTestSuite() {
    Result<ort::testing::GeneratedModel> m = ort::testing::MakeModel(kScript, {kVariant});
    ASSERT_TRUE(m.has_value()) << m.error().message();
    // Kept past the set-up because Search hands this directory to every run; it must still exist
    // then.
    model_dir_ = new std::string(m->dir);
    home_ = new CliHome();
    // The same four settings that Search passes through the environment. Stored vectors and query
    // vectors must come from the same model to be comparable and to be found under the same model
    // name.
    config::Config cfg;
    cfg.ClipBackend = "local";
    cfg.ClipModel = kVariant;
    cfg.ClipCacheDir = *model_dir_;
    cfg.EmbedOnnxLib = ort::testing::LibraryPathForTesting();
    Result<std::unique_ptr<clip::Local>> engine = clip::NewLocal(cfg);
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    const std::vector<std::string> grids = {Picture("red"), Picture("blue")};
    Result<std::vector<embedding::Vector>> pics = (*engine)->EmbedImages(grids, Context::Background());
    ASSERT_TRUE(pics.has_value()) << pics.error().message();
    const std::vector<std::string> texts = {kTextQuery};
    Result<std::vector<embedding::Vector>> text = (*engine)->EmbedTexts(texts, Context::Background());
    ASSERT_TRUE(text.has_value()) << text.error().message();
    // The vectors are in shot order: red, blue, then the text query's own. WriteFolder pairs them
    // with the shots by position.
    for (std::string_view engine_name : {vstore::kEngineBlob, vstore::kEngineSqliteVec}) {
      WriteFolder(std::string(engine_name), (*engine)->Name(), grids, {(*pics)[0], (*pics)[1], (*text)[0]});
    }
  }
  static void TearDownTestSuite() {
    delete home_;
    delete model_dir_;
    home_ = nullptr;
  }

  // One video with three shots: a red grid, a blue grid, and a shot whose
  // vector is the text query's own.
  static void WriteFolder(const std::string& engine, const std::string& model, const std::vector<std::string>& grids,
                          const std::vector<embedding::Vector>& vecs) {
    const std::string folder = Folder(engine);
    std::filesystem::create_directories(folder);
    auto cat = db::DB::Open(db::IndexDBPath(folder));
    ASSERT_TRUE(cat.has_value()) << cat.error().message();
    db::Video v;
    v.ID = kVideo;
    v.Filepath = folder + "/colours.mp4";
    v.Filename = "colours.mp4";
    v.Duration = 30000;
    v.Status = "done";
    ASSERT_TRUE((*cat)->UpsertVideo(v).has_value());
    std::vector<db::Shot> shots(3);
    const char* descriptions[] = {"红色画面", "蓝色画面", "文字画面"};
    for (size_t i = 0; i < shots.size(); ++i) {
      // The shots lie at 0–5, 10–15 and 20–25 seconds, so the printed time alone tells which one
      // was found.
      shots[i].Start = 10.0 * static_cast<double>(i);
      shots[i].End = shots[i].Start + 5;
      shots[i].Description = descriptions[i];
      // The third shot borrows the red picture, though its vector comes from the text query.
      // Searches go by the stored vector, not by this file.
      shots[i].GridImage = i < grids.size() ? grids[i] : grids[0];
    }
    ASSERT_TRUE((*cat)->ReplaceShots(kVideo, shots).has_value());
    std::vector<db::EmbedItem> items;
    // Runs after ReplaceShots, since each item needs its shot's id, and reads one vector per shot,
    // so `vecs` must hold at least three.
    for (size_t i = 0; i < shots.size(); ++i) {
      db::EmbedItem e;
      e.Kind = std::string(db::kKindGrid);
      e.ItemID = shots[i].ID;
      e.VideoID = kVideo;
      e.Vec = vecs[i];
      items.push_back(std::move(e));
    }
    // For sqlite-vec the vectors go only into the separate database, and the catalogue records
    // that engine. Its own table stays empty, so a search that fell back to it would find no
    // pictures and the tests would fail. The other branch records no engine: a catalogue without a
    // record must be read from its own table.
    if (engine == vstore::kEngineSqliteVec) {
      auto store = vstore::OpenSqliteVec(db::VectorsDBPath(folder));
      ASSERT_TRUE(store.has_value()) << store.error().message();
      ASSERT_TRUE((*store)->UpsertEmbeddings(model, items).has_value());
      ASSERT_TRUE((*store)->Close().has_value());
      ASSERT_TRUE(vstore::SetStoredEngine(**cat, vstore::kEngineSqliteVec).has_value());
    } else {
      ASSERT_TRUE((*cat)->UpsertEmbeddings(model, items).has_value());
    }
    ASSERT_TRUE((*cat)->Close().has_value());
  }

  static std::string Folder(std::string_view engine) { return home_->dir().Join("f-" + std::string(engine)); }
  // The caller supplies the folder, as the last argument. No text embedder is configured, so auto
  // mode has only keywords and pictures to work with.
  static CliRun Search(std::vector<std::string> args, EnvList extra = {}) {
    args.insert(args.begin(), "search");
    EnvList env = {{"TAVIK_CLIP_BACKEND", "local"},
                   {"TAVIK_CLIP_MODEL", kVariant},
                   {"TAVIK_CLIP_CACHE_DIR", *model_dir_},
                   {"TAVIK_EMBED_ONNX_LIB", ort::testing::LibraryPathForTesting()}};
    env.insert(env.end(), extra.begin(), extra.end());
    return home_->Run(args, env);
  }
  static std::string* model_dir_;
  static CliHome* home_;
};

std::string* VisualSearchTest::model_dir_ = nullptr;
CliHome* VisualSearchTest::home_ = nullptr;

// A different shade of red finds the red grid first; the hit carries the
// shot's place and picture.
TEST_P(VisualSearchTest, PictureFindsTheSameColourFirst) {
  const std::string folder = Folder(GetParam());
  // Not the stored red, so the hit depends on closeness of the vectors rather than on an identical
  // picture.
  CliRun r = Search({"-image", Picture("#e01818"), "-json", folder});
  ASSERT_EQ(r.status, 0) << r.err;
  Result<json::Value> hits = json::Parse(r.out);
  ASSERT_TRUE(hits.has_value()) << r.out;
  ASSERT_TRUE(hits->is_array()) << r.out;
  const json::Array& list = *hits->if_array();
  ASSERT_EQ(list.size(), 3u) << r.out;  // no floor for pictures
  // Absent keys become values that no expectation here equals, "<missing>" for text and -1 for
  // numbers, so a failed comparison shows what was wrong instead of dereferencing null.
  auto text = [](const json::Value& h, std::string_view key) {
    const json::Value* v = h.Find(key);
    return v ? std::string(v->AsString()) : std::string("<missing>");
  };
  auto number = [](const json::Value& h, std::string_view key) {
    const json::Value* v = h.Find(key);
    return v ? v->ToDouble().value_or(-1) : -1;
  };
  EXPECT_EQ(text(list[0], "Type"), "grid");
  EXPECT_EQ(text(list[0], "Text"), "红色画面");
  EXPECT_EQ(number(list[0], "Start"), 0);
  EXPECT_EQ(number(list[0], "End"), 5);
  EXPECT_EQ(text(list[0], "Folder"), folder);
  // Above the highest possible similarity, 1, so the first hit passes; after that scores may stay
  // equal but not rise.
  double previous = 2;
  for (const json::Value& h : list) {
    EXPECT_LE(number(h, "Score"), previous) << r.out;
    previous = number(h, "Score");
  }

  // The same search in text form: the blue grid is the second shot, hence 00:00:10–00:00:15. All
  // three shots are listed, as pictures have no floor.
  CliRun blue = Search({"-image", Picture("#1010e8"), folder});
  ASSERT_EQ(blue.status, 0) << blue.err;
  EXPECT_THAT(blue.out, HasSubstr("（模式：以图搜图，图片: "));
  EXPECT_THAT(blue.out, HasSubstr("[1] colours.mp4 00:00:10–00:00:15 (画面 得分 "));
  EXPECT_THAT(blue.out, HasSubstr("    蓝色画面\n"));
  EXPECT_THAT(blue.out, HasSubstr("\n共 3 条命中（跨 1 个目录）\n"));
}

// A text query reaches the pictures through CLIP's text side in auto mode
// (no text embedder: keyword plus pictures), kept above the floor; keyword
// mode and a switched-off text side leave the pictures out.
TEST_P(VisualSearchTest, TextQueryThroughClip) {
  const std::string folder = Folder(GetParam());
  // The query shares no words with the Chinese descriptions and the video has no transcript, so
  // keyword search finds nothing and the hit can come only from CLIP. The label still says
  // keyword, as pictures do not change the mode.
  CliRun r = Search({kTextQuery, folder});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("（模式 关键词）\n[1] colours.mp4 00:00:20–00:00:25 (画面 得分 "));
  EXPECT_THAT(r.out, HasSubstr("    文字画面\n"));

  // An empty environment stands for the keyword-mode run; the other run stays in auto mode with
  // CLIP's text side switched off.
  for (const EnvList& env : {EnvList{}, EnvList{{"TAVIK_CLIP_TEXT_QUERY", "0"}}}) {
    const bool keyword_mode = env.empty();
    CliRun off = keyword_mode ? Search({"-mode", "keyword", kTextQuery, folder}) : Search({kTextQuery, folder}, env);
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_THAT(off.out, Not(HasSubstr("画面 得分"))) << (keyword_mode ? "keyword mode" : "text side off");
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, VisualSearchTest,
                         ::testing::Values(vstore::kEngineBlob, vstore::kEngineSqliteVec),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tavik::app
