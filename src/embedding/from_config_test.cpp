/*
 * Runs FromConfig over a table of settings and checks which engine, if any, comes back. One small
 * generated model serves the whole table, so the row that wants a local engine opens a real model
 * file, while the http rows contact nothing. A row expects one of three outcomes: success with a
 * null engine, success with an engine of the right type, or a failure with exactly the given
 * message.
 */
#include "embedding/from_config.h"

#include <gtest/gtest.h>

#include "config/settings.h"
#include "embedding/http_engine.h"
#include "embedding/local.h"
#include "platform/ort/testing/make_model.h"

namespace tavik::embedding {
namespace {

TEST(FromConfigTest, TheBackendChoosesTheEngine) {
  Result<ort::testing::GeneratedModel> model =
      ort::testing::MakeModel(std::string(TAVIK_SOURCE_DIR) + "/src/embedding/testdata/bert.py", {"tiny"});
  ASSERT_TRUE(model.has_value()) << model.error().message();
  struct Case {
    std::string backend;
    std::string base_url;  // for "http"
    std::string lib;       // for "local"
    std::string want;      // "local", "http", "none", or the error
  };
  const std::string lib = ort::testing::LibraryPathForTesting();
  // The backend alone decides: "off" ignores a usable library and address, and "Local" or " http"
  // is unknown because neither case nor spaces are adjusted.
  const Case cases[] = {
      {"", "", "", "none"},
      {"off", "http://x", lib, "none"},
      {"local", "", lib, "local"},
      {"http", "http://127.0.0.1:1/v1/", "", "http"},
      // The engines' own failures come through unchanged.
      {"http", "", "", "embedding: http 后端需配置 TAVIK_EMBED_BASE_URL 与 TAVIK_EMBED_MODEL"},
      {"local", "", "/none/libonnxruntime.so",
       "embedding: 缺少 AI 推理库 onnxruntime（/none/libonnxruntime.so）：运行 tavik doctor --fix，"
       "或设 TAVIK_EMBED_ONNX_LIB"},
      {"Local", "", lib, R"(embedding: 未知后端 "Local"（可选 off/local/http）)"},
      {"openai", "http://x", "", R"(embedding: 未知后端 "openai"（可选 off/local/http）)"},
      {" http", "http://x", "", R"(embedding: 未知后端 " http"（可选 off/local/http）)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend);
    config::Config cfg;
    cfg.EmbedBackend = c.backend;
    cfg.EmbedBaseURL = c.base_url;
    // The local engine looks for a directory of this name under EmbedCacheDir; for http any
    // non-empty name will do, as nothing is sent.
    cfg.EmbedModel = c.backend == "local" ? "bert-tiny" : "m";
    cfg.EmbedOnnxLib = c.lib;
    cfg.EmbedCacheDir = model->dir;
    Result<std::unique_ptr<Embedder>> e = FromConfig(cfg);
    if (c.want == "none" || c.want == "local" || c.want == "http") {
      ASSERT_TRUE(e.has_value()) << e.error().message();
      if (c.want == "none") {
        EXPECT_EQ(*e, nullptr);
        continue;
      }
      ASSERT_NE(*e, nullptr);
      // Each cast must succeed exactly when its own engine is wanted, so an engine of the wrong
      // type fails both lines.
      EXPECT_EQ(dynamic_cast<Local*>(e->get()) != nullptr, c.want == "local");
      EXPECT_EQ(dynamic_cast<HTTP*>(e->get()) != nullptr, c.want == "http");
      EXPECT_NE(dynamic_cast<Closer*>(e->get()), nullptr);
      EXPECT_DOUBLE_EQ(EffectiveSemanticMin(e->get(), 0), 0.4);
    } else {
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace tavik::embedding
