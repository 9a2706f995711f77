/*
 * Checks the CLIP, vector store and multimodal functions against a fake catalogue and files in
 * temporary directories. The fixture moves HOME so that the managed library falls in a scratch
 * directory, and Touch creates the files whose presence changes the answers. The two readiness
 * cases keep one Config and add files step by step, so an expectation depends on what the lines
 * before it left behind. Repairs run with an offline fetcher, so a library that has to be
 * downloaded makes them fail.
 */
#include "doctor/clip_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "config/settings.h"
#include "doctor/onnxruntime.h"
#include "doctor/test_support.h"
#include "platform/ort/testing/make_model.h"

namespace tavik::doctor {
namespace {

using testing_support::LogLines;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A catalogue knowing `id` whose models are complete when "model.onnx" is
// a file; installs are recorded and write that file.
struct FakeCatalog {
  // The parent of the models in the CLIP cases, the model's own directory in the multimodal ones,
  // as the functions under test read it.
  std::string default_dir;
  std::string id;
  std::vector<std::string> installs;  // the directories given

  // The hooks capture this, so the FakeCatalog must stay in place and outlive the ModelCatalog it
  // returns.
  ModelCatalog Get() {
    return {.default_dir = [this] { return default_dir; },
            .known = [this](std::string_view m) { return m == id; },
            .validate = [](const std::string& dir, std::string_view) -> Result<void> {
              // An empty model.onnx counts as missing too, because nonemptyFile wants a regular
              // file with at least one byte.
              if (!nonemptyFile(path::Join(dir, "model.onnx"))) return Fail("缺少 model.onnx");
              return {};
            },
            .install = [this](const std::string& dir, std::string_view, const StateFn& progress,
                              const Context&) -> Result<void> {
              // Records the directory and reports two states but creates nothing, so the model
              // still counts as missing after an install.
              installs.push_back(dir);
              progress("downloading");
              progress("ready");
              return {};
            }};
  }
};

// The default content is one byte because an empty file would fail nonemptyFile. A failed ASSERT
// leaves only this helper; the calling test records the failure and goes on.
void Touch(const std::string& p, std::string_view content = "x") {
  ASSERT_TRUE(MakeDirs(path::Dir(p)).has_value());
  ASSERT_TRUE(WriteFile(p, content).has_value());
}

class ClipChecksTest : public ::testing::Test {
 protected:
  std::string Data(const std::string& rel) const { return path::Join({home_.path(), ".tavik", rel}); }
  // The library path that applies while EmbedOnnxLib is unset.
  std::string ManagedLib() const { return Data("tools/onnxruntime/" + internal::ortLibName()); }
  // Declared before env_, whose initialiser reads home_.path().
  TempDir home_, cache_;
  ScopedEnv env_{{"HOME", home_.path()}};
};

// Goes through the states in order: off, unknown backend, nothing present, library only, library
// and model, and last an unknown model id.
TEST_F(ClipChecksTest, ClipRowsAndReadiness) {
  FakeCatalog cat{cache_.path(), std::string(kDefaultClipModel), {}};
  config::Config cfg;
  for (const char* off : {"", "off"}) {
    cfg.ClipBackend = off;
    EXPECT_THAT(CheckClip(cfg, cat.Get()), ElementsAre(Status{"以图搜图", true, "未启用（TAVIK_CLIP_BACKEND=local 开启）"}));
    EXPECT_TRUE(ClipReady(cfg, cat.Get()).has_value());
  }
  cfg.ClipBackend = "gpu";
  EXPECT_THAT(CheckClip(cfg, cat.Get()), ElementsAre(Status{"以图搜图", false, R"(未知后端 "gpu")"}));
  EXPECT_EQ(ClipReady(cfg, cat.Get()).error().message(), R"(以图搜图: 未知后端 "gpu"（可选 off/local）)");

  cfg.ClipBackend = "local";
  EXPECT_THAT(CheckClip(cfg, cat.Get()),
              ElementsAre(Status{"推理库（与语义搜索共用）", false, "未找到（--fix 自动下载）"},
                          Status{"画面匹配模型（CLIP）", true, "chinese-clip-vit-b-16（首次使用自动下载，可在面板预下载）"}));
  EXPECT_THAT(ClipReady(cfg, cat.Get()).error().message(), HasSubstr("缺少 AI 推理库 onnxruntime（" + ManagedLib()));

  // One byte and no VERSION file are enough, since CLIP asks only whether the library file exists.
  Touch(ManagedLib());
  EXPECT_THAT(CheckClip(cfg, cat.Get()),
              ElementsAre(Status{"推理库（与语义搜索共用）", true, ManagedLib()},
                          Status{"画面匹配模型（CLIP）", true, "chinese-clip-vit-b-16（首次使用自动下载，可在面板预下载）"}));
  const std::string dir = path::Join(cache_.path(), kDefaultClipModel);
  // The text after the colon is the fake's own validation error, carried through unchanged.
  EXPECT_EQ(ClipReady(cfg, cat.Get()).error().message(), "画面匹配模型尚未就绪（" + dir + "）: 缺少 model.onnx");
  Touch(path::Join(dir, "model.onnx"));
  EXPECT_TRUE(ClipModelInstalled(cfg, cat.Get()));
  EXPECT_TRUE(ClipReady(cfg, cat.Get()).has_value());
  EXPECT_EQ(CheckClip(cfg, cat.Get())[1].Detail, "chinese-clip-vit-b-16（已就绪）");

  // The row still passes for an id the catalogue does not know, while the ready hook refuses it.
  cfg.ClipModel = "other";
  EXPECT_EQ(CheckClip(cfg, cat.Get())[1], (Status{"画面匹配模型（CLIP）", true, "other（首次使用自动下载，可在面板预下载）"}));
  EXPECT_EQ(ClipReady(cfg, cat.Get()).error().message(), R"(未知的画面匹配模型 "other")");
}

TEST_F(ClipChecksTest, FixClipNeedsTheLibraryBeforeTheModel) {
  FakeCatalog cat{cache_.path(), std::string(kDefaultClipModel), {}};
  config::Config cfg;
  cfg.ClipBackend = "local";
  // Offline: the library cannot come, so the model is not fetched either.
  Result<void> r = FixClip(testing_support::OfflineFetcher(), cfg, Discard(), Context(), cat.Get());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("onnxruntime"));
  EXPECT_TRUE(cat.installs.empty());

  // With an existing library configured, the same offline fetcher no longer matters and the run
  // reaches the model.
  cfg.EmbedOnnxLib = ort::testing::LibraryPathForTesting();
  LogLines log;
  ASSERT_TRUE(FixClip(testing_support::OfflineFetcher(), cfg, log.logf(), Context(), cat.Get()).has_value());
  // The CLIP installer is given the root and not the model's directory below it.
  EXPECT_THAT(cat.installs, ElementsAre(cache_.path()));
  // The states "downloading" and "ready" from the fake arrive translated and indented by two
  // spaces.
  EXPECT_THAT(log.lines(), ElementsAre("==> 下载 CLIP 模型 chinese-clip-vit-b-16", "  下载中", "  已完成"));

  cfg.ClipModel = "other";
  EXPECT_EQ(FixClip(testing_support::OfflineFetcher(), cfg, Discard(), Context(), cat.Get()).error().message(),
            R"(未知的画面匹配模型 "other")");
}

// A plain TEST, because the row depends on VectorEngine alone and needs no home directory. An
// empty engine and "blob" must give the same row.
TEST(CheckVectorTest, RowByEngine) {
  struct Case {
    std::string engine;
    Status want;
  };
  for (const Case& c : std::vector<Case>{
           {"", {"向量存储", true, "标准存储（向量存进索引库 index.db，适合个人库）"}},
           {"blob", {"向量存储", true, "标准存储（向量存进索引库 index.db，适合个人库）"}},
           {"sqlitevec",
            {"向量存储", true,
             "大规模存储（独立向量库 sqlite-vec，适合大库）；各目录所用存储与迁移状态见配置面板「智能搜索」"}},
           {"faiss", {"向量存储", false, R"(未知存储 "faiss"（blob/sqlitevec）)"}}}) {
    config::Config cfg;
    cfg.VectorEngine = c.engine;
    EXPECT_THAT(CheckVector(cfg), ElementsAre(c.want));
  }
}

TEST_F(ClipChecksTest, MultimodalRowsAndReadiness) {
  const std::string model_dir = path::Join(cache_.path(), "embeddinggemma-2");
  FakeCatalog cat{model_dir, std::string(kDefaultMultimodalModel), {}};
  config::Config cfg;
  EXPECT_THAT(CheckMultimodal(cfg, cat.Get()),
              ElementsAre(Status{"多模态向量引擎", true, "未启用（TAVIK_MULTIMODAL_BACKEND=gemma 开启）"}));
  cfg.MultimodalBackend = "clip";
  EXPECT_THAT(CheckMultimodal(cfg, cat.Get()), ElementsAre(Status{"多模态向量引擎", false, R"(未知后端 "clip")"}));
  EXPECT_EQ(MultimodalReady(cfg, cat.Get()).error().message(), R"(多模态向量引擎: 未知后端 "clip"（可选 off/gemma）)");

  cfg.MultimodalBackend = "gemma";
  // A negative dimension falls back to 256, hence the name ending in -256d below.
  cfg.MultimodalDim = -1;
  // A managed copy whose marker names another version is outdated.
  Touch(ManagedLib());
  Touch(Data("tools/onnxruntime/VERSION"), "1.22.0\n");
  EXPECT_THAT(CheckMultimodal(cfg, cat.Get()),
              ElementsAre(Status{"推理库（多模态共用）", false, "缺失或版本过旧（需 onnxruntime ≥1.30.0，--fix 自动升级）"},
                          Status{"统一多模态模型（EmbeddingGemma 2）", false, "embeddinggemma-2-256d（未就绪，--fix 自动下载）"}));
  EXPECT_EQ(MultimodalReady(cfg, cat.Get()).error().message(),
            "AI 推理库 onnxruntime 缺失或版本过旧（需 ≥1.30.0）：运行 tavik doctor --fix 自动升级");

  // The marker now names the required version; its trailing newline must not upset the comparison.
  Touch(Data("tools/onnxruntime/VERSION"), "1.30.0\n");
  cfg.MultimodalDim = 768;
  // Only the marker changed for the library, and its row turns from failing to passing with the
  // managed path as detail.
  EXPECT_EQ(CheckMultimodal(cfg, cat.Get())[0], (Status{"推理库（多模态共用）", true, ManagedLib()}));
  EXPECT_EQ(MultimodalReady(cfg, cat.Get()).error().message(),
            "统一多模态模型尚未就绪（" + model_dir + "）: 请在面板下载或运行 tavik doctor --fix");
  Touch(path::Join(model_dir, "model.onnx"));
  EXPECT_EQ(CheckMultimodal(cfg, cat.Get())[1],
            (Status{"统一多模态模型（EmbeddingGemma 2）", true, "embeddinggemma-2-768d（已就绪）"}));
  EXPECT_TRUE(MultimodalReady(cfg, cat.Get()).has_value());

  // The model's files stay where they are, so this failure comes from the id and not from the
  // disk.
  cfg.MultimodalModel = "gemma-9";
  EXPECT_FALSE(CheckMultimodal(cfg, cat.Get())[1].OK);
  EXPECT_EQ(MultimodalReady(cfg, cat.Get()).error().message(), R"(未知的统一多模态模型 "gemma-9")");
}

// First a managed library that is too old and cannot be replaced, then a configured one, then an
// unknown model id.
TEST_F(ClipChecksTest, FixMultimodalUpgradesTheLibraryFirst) {
  const std::string model_dir = path::Join(cache_.path(), "m");
  FakeCatalog cat{model_dir, std::string(kDefaultMultimodalModel), {}};
  config::Config cfg;
  cfg.MultimodalBackend = "gemma";
  Touch(ManagedLib());
  Touch(Data("tools/onnxruntime/VERSION"), "1.22.0");
  // The upgrade cannot be fetched: the old library stays and no model comes.
  Result<void> r = FixMultimodal(testing_support::OfflineFetcher(), cfg, nullptr, Context(), cat.Get());
  // The call above passes a null logger, so it also checks that FixMultimodal replaces one before
  // logging.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(cat.installs.empty());
  EXPECT_TRUE(nonemptyFile(ManagedLib()));

  // A configured library is used as it is; the model follows.
  cfg.EmbedOnnxLib = ort::testing::LibraryPathForTesting();
  LogLines log;
  ASSERT_TRUE(FixMultimodal(testing_support::OfflineFetcher(), cfg, log.logf(), Context(), cat.Get()).has_value());
  EXPECT_THAT(cat.installs, ElementsAre(model_dir));
  const std::vector<std::string> lines = log.lines();
  // The model step gives three lines, its heading and two states. Only a minimum is asked for,
  // because the library step may log something about a configured library first.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines, ::testing::Contains("==> 下载统一多模态模型 embeddinggemma-2（EmbeddingGemma 2）"));
  EXPECT_EQ(lines.back(), "  已完成");

  // The library step passes with the configured file, so the unknown id is what ends this run.
  cfg.MultimodalModel = "gemma-9";
  EXPECT_EQ(FixMultimodal(testing_support::OfflineFetcher(), cfg, nullptr, Context(), cat.Get()).error().message(),
            R"(未知的统一多模态模型 "gemma-9")");
}

}  // namespace
}  // namespace tavik::doctor
