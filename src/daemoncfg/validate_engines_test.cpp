/*
 * Table test of ValidateEngines: each case changes a default Config and names the exact message
 * expected, or "" for success. One loop applies the change, runs the validation and compares the
 * whole text, so wording, quoting and number format are all pinned. The cases follow the order of
 * the rules, and the last one breaks two rules at once to show which is reported. A new rule or a
 * changed message needs its row here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "daemoncfg/overlay.h"

namespace tavik::daemoncfg {
namespace {

// One row of the table. `change` gets a default Config and sets only what the case is about, so
// the other rules see default values.
struct Case {
  const char* name;
  std::function<void(Config&)> change;
  std::string want;  // "" for no failure
};

// Used with both signs: +Inf must fail the upper bound of a range and -Inf the lower one.
constexpr double kInf = std::numeric_limits<double>::infinity();

// A framework that is valid except perhaps for its id, so that Custom("") can fail only because of
// the id.
config::DescribeFramework Custom(std::string id) {
  return {std::move(id), "自定义", {{"卖点", ""}}};
}

// The messages are compared in full, so the formatting of values counts as well: a negated NaN is
// still expected as "NaN", and infinities as "+Inf" and "-Inf".
TEST(ValidateEnginesTest, OneMessagePerRuleInOrder) {
  const std::vector<Case> cases = {
      {"all empty", [](Config&) {}, ""},
      {"asr backend", [](Config& c) { c.ASR.Backend = "whisper"; },
       "语音转写 backend 取值 \"whisper\" 不合法（可选 local/openai）"},
      {"asr openai without model",
       [](Config& c) {
         // Mixed case on purpose: the name has to pass the list of backends and then still be
         // recognised as the API service, or the missing model would go unnoticed.
         c.ASR.Backend = "OpenAI";
         c.ASR.BaseURL = "https://asr";
       },
       "语音转写使用 API 服务（openai）时，base_url 与 model 必填"},
      {"asr openai complete",
       [](Config& c) {
         c.ASR.Backend = "openai";
         c.ASR.BaseURL = "https://asr";
         c.ASR.Model = "whisper-1";
       },
       ""},
      {"embedding backend", [](Config& c) { c.Embedding.Backend = "remote"; },
       "语义搜索 backend 取值 \"remote\" 不合法（可选 off/local/http）"},
      {"embedding http without base",
       [](Config& c) {
         // The reverse of the speech case above: here the model is set and the address is missing,
         // so between them both halves of the requirement are covered.
         c.Embedding.Backend = "http";
         c.Embedding.Model = "bge";
       },
       "语义搜索使用 API 服务（http）时，base_url 与 model 必填"},
      {"embedding HTTP in capitals complete",
       [](Config& c) {
         c.Embedding.Backend = "HTTP";
         c.Embedding.BaseURL = "https://emb";
         c.Embedding.Model = "bge";
       },
       ""},
      {"clip backend", [](Config& c) { c.Clip.Backend = "remote"; },
       "以图搜图 backend 取值 \"remote\" 不合法（可选 off/local）"},
      {"clip level", [](Config& c) { c.Clip.Level = "shot"; },
       "画面精度 clip.level 取值 \"shot\" 不合法（可选 grid=按片段 / frame=按帧）"},
      {"multimodal backend", [](Config& c) { c.Multimodal.Backend = "clip"; },
       "多模态向量引擎 multimodal.backend 取值 \"clip\" 不合法（可选 off/gemma）"},
      {"multimodal dim", [](Config& c) { c.Multimodal.Dim = -1; },
       "多模态向量维度 multimodal.dim 不能为负: -1"},
      {"vector engine", [](Config& c) { c.VectorEngine = "faiss"; },
       "向量存储 vector_engine 取值 \"faiss\" 不合法（可选 blob=标准存储 / sqlitevec=大规模存储）"},
      {"vector engine in capitals", [](Config& c) { c.VectorEngine = "SQLiteVec"; }, ""},
      {"index concurrency", [](Config& c) { c.IndexConcurrency = -2; },
       "目录索引并发数 index_concurrency 不能为负: -2"},
      {"vlm concurrency", [](Config& c) { c.VLM.Concurrency = -1; },
       "画面理解并发数 vlm.concurrency 不能为负: -1"},
      {"scene threshold", [](Config& c) { c.Describe.SceneThresh = 1.5; },
       "镜头切换阈值 describe.scene_threshold 取值 1.5 不合法（0~1，0 取内置默认）"},
      {"scene threshold negative", [](Config& c) { c.Describe.SceneThresh = -0.1; },
       "镜头切换阈值 describe.scene_threshold 取值 -0.1 不合法（0~1，0 取内置默认）"},
      {"scene threshold NaN", [](Config& c) { c.Describe.SceneThresh = std::nan(""); },
       "镜头切换阈值 describe.scene_threshold 取值 NaN 不合法（0~1，0 取内置默认）"},
      {"scene threshold infinite", [](Config& c) { c.Describe.SceneThresh = kInf; },
       "镜头切换阈值 describe.scene_threshold 取值 +Inf 不合法（0~1，0 取内置默认）"},
      {"invalid custom framework",
       [](Config& c) {
         // The valid first entry shows that the check goes on through the list instead of stopping
         // after one element.
         c.Describe.Frameworks = {Custom("ok"), Custom("")};
       },
       "自定义分析框架（describe.frameworks）校验失败: 分析框架 id 长度须为 1~64 字符: \"\""},
      {"repeated framework id",
       [](Config& c) {
         // The equal ids are not neighbours, so comparing only adjacent entries would miss them.
         c.Describe.Frameworks = {Custom("mine"), Custom("x"), Custom("mine")};
       },
       "自定义分析框架 id 重复: \"mine\""},
      {"repeated framework id before a later invalid one",
       [](Config& c) {
         // The second entry has an empty name and would fail its own check. The repeat is expected
         // instead, because it is already counted while the first entry is being examined.
         c.Describe.Frameworks = {Custom("mine"), {"mine", "", {{"卖点", ""}}}};
       },
       "自定义分析框架 id 重复: \"mine\""},
      {"unknown active framework",
       [](Config& c) {
         // The custom list itself is valid, so the failure can only come from looking up the
         // active id.
         c.Describe.Frameworks = {Custom("mine")};
         c.Describe.Framework = "yours";
       },
       "激活的分析框架 describe.framework \"yours\" 不存在（内置或自定义清单中均无此 id）"},
      {"active custom framework",
       [](Config& c) {
         // Together with the built-in case below, this shows that both sources of ids are
         // searched.
         c.Describe.Frameworks = {Custom("mine")};
         c.Describe.Framework = "mine";
       },
       ""},
      {"active built-in framework", [](Config& c) { c.Describe.Framework = "builtin-general"; },
       ""},
      {"similarity threshold", [](Config& c) { c.Similarity.Threshold = 1.01; },
       "相似度阈值 similarity.threshold 取值 1.01 不合法（0~1，默认 0.8）"},
      {"similarity threshold NaN", [](Config& c) { c.Similarity.Threshold = -std::nan(""); },
       "相似度阈值 similarity.threshold 取值 NaN 不合法（0~1，默认 0.8）"},
      {"similarity threshold infinite", [](Config& c) { c.Similarity.Threshold = -kInf; },
       "相似度阈值 similarity.threshold 取值 -Inf 不合法（0~1，默认 0.8）"},
      {"idle window", [](Config& c) { c.Describe.IdleWindow = "24:00-06:00"; },
       "闲时任务时间窗口 describe.idle_window 校验失败: 时间窗口起始时间非法 \"24:00\": 小时须为 "
       "0~23"},
      {"auto with only a vlm address",
       [](Config& c) {
         // An address without a model is not a usable service, and the summary service is left
         // unset, so neither alternative is met.
         c.Describe.Auto = true;
         c.VLM.BaseURL = "https://vlm";
       },
       "开启自动生成视频源文件（describe.auto=true）前，需先配置画面理解服务（[vlm] 的 base_url 与 "
       "model），或单独配置汇总服务（[describe] 的 base_url 与 model）"},
      {"auto with a vlm service",
       [](Config& c) {
         // The describe address and model stay empty: a complete vlm service is enough by itself.
         c.Describe.Auto = true;
         c.VLM.BaseURL = "https://vlm";
         c.VLM.Model = "vl";
       },
       ""},
      {"auto with a summary service",
       [](Config& c) {
         // The other alternative: a complete summary service, with nothing set for vlm.
         c.Describe.Auto = true;
         c.Describe.BaseURL = "https://llm";
         c.Describe.Model = "llm";
       },
       ""},
      {"zero is valid everywhere",
       [](Config& c) {
         // Zero is the inclusive lower bound of both thresholds and the smallest allowed dimension
         // and concurrency, so a check written with <= 0 would break this case.
         c.Describe.SceneThresh = 0;
         c.Similarity.Threshold = 0;
         c.Multimodal.Dim = 0;
         c.VLM.Concurrency = 0;
         c.IndexConcurrency = 0;
       },
       ""},
      {"earlier rule first",
       [](Config& c) {
         // Set first here but checked later: the threshold rule comes after the clip rule, so the
         // order of the checks decides the message, not the order of the assignments.
         c.Similarity.Threshold = 2;
         c.Clip.Backend = "x";
       },
       "以图搜图 backend 取值 \"x\" 不合法（可选 off/local）"},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure's output; without it, failures from the loop would all point
    // at the same line.
    SCOPED_TRACE(c.name);
    // A new Config for every case, so no change leaks into the next one.
    Config cfg;
    c.change(cfg);
    Result<void> r = ValidateEngines(cfg);
    // Success is mapped to "" so that one comparison serves both outcomes; error() is read only
    // when there is one.
    EXPECT_EQ(r.has_value() ? "" : r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace tavik::daemoncfg
