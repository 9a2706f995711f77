/*
 * Checks the engine settings of a Config and gives the first broken rule as a Chinese message for
 * the user, or success. ValidateEngines runs its rules in a fixed order and returns at the first
 * failure, so a config with several mistakes reports only the earliest. A name goes through OneOf
 * before IsName looks at it, so IsName only decides whether a chosen API service needs its address
 * and model. The config is read and never changed: a name in capitals passes but stays as written.
 */
#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/format.h"
#include "config/frameworks.h"
#include "config/text_case.h"
#include "config/time_window.h"
#include "daemoncfg/overlay.h"

namespace tavik::daemoncfg {
namespace {

// Empty is allowed; otherwise one of `names`, compared without case.
bool OneOf(const std::string& value, std::initializer_list<std::string_view> names) {
  if (value.empty()) return true;
  // Only the value is lowered, so `names` must be given in lower case: "SQLiteVec" matches a
  // listed "sqlitevec", but a listed "SQLiteVec" would match nothing.
  const std::string lower = config::ToLower(value);
  for (std::string_view n : names) {
    if (lower == n) return true;
  }
  return false;
}

// Within [lo, hi]; NaN and the infinities never are.
bool InRange(double v, double lo, double hi) { return v >= lo && v <= hi; }

// `name` must be lower case here too. An unset value is no name, so it never brings in the rules
// of a chosen backend.
bool IsName(const std::string& value, std::string_view name) {
  return !value.empty() && config::ToLower(value) == name;
}

// Ids are compared exactly, with case, unlike the backend names.
Result<void> ValidateFrameworks(const EngineDescribe& d) {
  for (const config::DescribeFramework& f : d.Frameworks) {
    if (Result<void> r = config::ValidateFramework(f); !r) {
      return Fail(Errorf("自定义分析框架（describe.frameworks）校验失败: %w", r.error()));
    }
    // Any other entry counts, also a later one that would fail its own checks.
    const auto same_id = [&](const config::DescribeFramework& g) { return g.ID == f.ID; };
    // The count includes `f` itself, so 1 is the normal result and 2 means a repeat.
    if (std::count_if(d.Frameworks.begin(), d.Frameworks.end(), same_id) > 1) {
      return Fail(Sprintf("自定义分析框架 id 重复: %q", f.ID));
    }
  }
  // Looked up only once the whole list has passed, so a broken list is reported before an unknown
  // active id.
  if (!d.Framework.empty() && !config::ResolveFramework(d.Framework, d.Frameworks)) {
    return Fail(Sprintf(
        "激活的分析框架 describe.framework %q 不存在（内置或自定义清单中均无此 id）", d.Framework));
  }
  return {};
}

}  // namespace

Result<void> ValidateEngines(const Config& c) {
  if (!OneOf(c.ASR.Backend, {"local", "openai"})) {
    return Fail(Sprintf("语音转写 backend 取值 %q 不合法（可选 local/openai）", c.ASR.Backend));
  }
  if (IsName(c.ASR.Backend, "openai") && (c.ASR.BaseURL.empty() || c.ASR.Model.empty())) {
    return Fail("语音转写使用 API 服务（openai）时，base_url 与 model 必填");
  }
  if (!OneOf(c.Embedding.Backend, {"off", "local", "http"})) {
    return Fail(
        Sprintf("语义搜索 backend 取值 %q 不合法（可选 off/local/http）", c.Embedding.Backend));
  }
  if (IsName(c.Embedding.Backend, "http") &&
      (c.Embedding.BaseURL.empty() || c.Embedding.Model.empty())) {
    return Fail("语义搜索使用 API 服务（http）时，base_url 与 model 必填");
  }
  if (!OneOf(c.Clip.Backend, {"off", "local"})) {
    return Fail(Sprintf("以图搜图 backend 取值 %q 不合法（可选 off/local）", c.Clip.Backend));
  }
  if (!OneOf(c.Clip.Level, {"grid", "frame"})) {
    return Fail(Sprintf("画面精度 clip.level 取值 %q 不合法（可选 grid=按片段 / frame=按帧）",
                        c.Clip.Level));
  }
  if (!OneOf(c.Multimodal.Backend, {"off", "gemma"})) {
    return Fail(Sprintf("多模态向量引擎 multimodal.backend 取值 %q 不合法（可选 off/gemma）",
                        c.Multimodal.Backend));
  }
  if (c.Multimodal.Dim < 0) {
    return Fail(Sprintf("多模态向量维度 multimodal.dim 不能为负: %v", c.Multimodal.Dim));
  }
  if (!OneOf(c.VectorEngine, {"blob", "sqlitevec"})) {
    return Fail(Sprintf(
        "向量存储 vector_engine 取值 %q 不合法（可选 blob=标准存储 / sqlitevec=大规模存储）",
        c.VectorEngine));
  }
  if (c.IndexConcurrency < 0) {
    return Fail(Sprintf("目录索引并发数 index_concurrency 不能为负: %v", c.IndexConcurrency));
  }
  if (c.VLM.Concurrency < 0) {
    return Fail(Sprintf("画面理解并发数 vlm.concurrency 不能为负: %v", c.VLM.Concurrency));
  }
  if (!InRange(c.Describe.SceneThresh, 0, 1)) {
    return Fail(Sprintf("镜头切换阈值 describe.scene_threshold 取值 %v 不合法（0~1，0 取内置默认）",
                        c.Describe.SceneThresh));
  }
  // Passed on as it is, because ValidateFrameworks has already worded the message.
  if (Result<void> r = ValidateFrameworks(c.Describe); !r) return r;
  if (!InRange(c.Similarity.Threshold, 0, 1)) {
    return Fail(Sprintf("相似度阈值 similarity.threshold 取值 %v 不合法（0~1，默认 0.8）",
                        c.Similarity.Threshold));
  }
  if (!c.Describe.IdleWindow.empty()) {
    // Only whether the window parses matters here; the parsed value is dropped.
    if (Result<config::TimeWindow> w = config::ParseTimeWindow(c.Describe.IdleWindow); !w) {
      return Fail(Errorf("闲时任务时间窗口 describe.idle_window 校验失败: %w", w.error()));
    }
  }
  // Address and model must belong to the same service: a describe address with a vlm model
  // completes neither.
  const bool describe_service = !c.Describe.BaseURL.empty() && !c.Describe.Model.empty();
  const bool vlm_service = !c.VLM.BaseURL.empty() && !c.VLM.Model.empty();
  if (c.Describe.Auto && !describe_service && !vlm_service) {
    return Fail(
        "开启自动生成视频源文件（describe.auto=true）前，需先配置画面理解服务（[vlm] 的 base_url "
        "与 "
        "model），或单独配置汇总服务（[describe] 的 base_url 与 model）");
  }
  return {};
}

}  // namespace tavik::daemoncfg
