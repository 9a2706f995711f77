#include "vsx/describe.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "base/temp_dir.h"
#include "vsx/internal/assemble.h"
#include "vsx/internal/prompts.h"
#include "vsx/shots.h"

namespace tavik::vsx {
namespace {

using internal::DescribedShot;
using internal::shotVision;

constexpr double kDefaultSceneThreshold = 0.3;
// The last still is taken this long before the shot's end, where a frame
// still belongs to the shot.
constexpr double kLastStillLead = 0.1;
// A vision service that accepts connections but never answers would
// otherwise hold the run for three time-outs per shot, shot after shot.
constexpr int kMaxSilentShots = 3;

// Every model request of the run, to tell a run in which the models said
// nothing at all from one they answered, however badly.
struct CallTally {
  int answered = 0;
  std::optional<Error> last_error;

  Result<std::string> Record(Result<std::string> r) {
    if (r) {
      ++answered;
    } else {
      last_error = r.error();
    }
    return r;
  }
};

struct ShotDescription {
  shotVision vision{};
  std::string brief{};
  // Every request of the shot ended without any reply from the service.
  bool silent = false;
};

struct Still {
  std::string_view role;
  double at;
};

// The counted stills of one shot, in role order; a failed extraction only
// leaves the shot with fewer.
void TakeStills(const Deps& deps, const db::Video& video, const std::string& anchors_dir,
                const Span& span, DescribedShot& s, std::vector<std::string>& paths,
                const Context& ctx) {
  const Still stills[] = {{"first", span.Start},
                          {"reference", (span.Start + span.End) / 2},
                          {"last", span.End - kLastStillLead}};
  for (const Still& st : stills) {
    if (st.at < 0) continue;
    const std::string name = s.shot.ID + "_" + std::string(st.role) + ".jpg";
    const std::string path = anchors_dir + "/" + name;
    if (!deps.Media->ExtractFrameAt(video.Filepath, path, st.at, ctx)) continue;
    // ffmpeg succeeds without writing anything for a time past the end.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) == 0 || ec) {
      continue;
    }
    paths.push_back(path);
    s.shot.Anchors.push_back(Anchor{.Role = std::string(st.role),
                                    .Href = video.ID + "_anchors/" + name,
                                    .At = internal::round2(st.at)});
  }
}

ShotDescription DescribeShot(const Deps& deps, const Span& span,
                             const std::vector<std::string>& stills, const std::string& previous,
                             CallTally& tally, const Context& ctx) {
  const std::string message =
      previous.empty()
          ? Sprintf("（该镜头覆盖 %.1f–%.1f 秒）\n%s", span.Start, span.End, internal::kShotVisionPrompt)
          : Sprintf("（该镜头覆盖 %.1f–%.1f 秒；前一镜头：%s）\n%s", span.Start, span.End, previous,
                    internal::kShotVisionPrompt);
  bool silent = true;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    Result<std::string> reply = tally.Record(deps.VLM.Chat(message, stills, ctx));
    if (!reply) {
      if (ctx.Done()) return {};
      if (!Is(reply.error(), vlm::ErrNoReply)) silent = false;
      deps.logf("  ⚠️  视觉描述请求失败（第 %d 次）: %v", attempt, reply.error());
      continue;
    }
    silent = false;
    std::optional<shotVision> v = internal::parseShotVision(*reply);
    if (!v) {
      deps.logf("  ⚠️  视觉描述 JSON 解析失败（第 %d 次），重试", attempt);
      continue;
    }
    std::string brief = internal::briefOf(*v);
    return {std::move(*v), std::move(brief), false};
  }
  Result<std::string> plain =
      tally.Record(deps.VLM.Chat(Sprintf(internal::kPlainShotFormat, span.Start, span.End), stills, ctx));
  if (!plain) {
    if (!Is(plain.error(), vlm::ErrNoReply)) silent = false;
    deps.logf("  ⚠️  画面描述重试失败: %v", plain.error());
    return {.silent = silent};
  }
  std::string text(strings::TrimSpace(*plain));
  return {shotVision{.Description = text}, text, false};
}

std::optional<internal::Outline> OutlineOf(const Deps& deps, std::span<const std::string> shot_lines,
                                           std::span<const std::string> dialogue, CallTally& tally,
                                           const Context& ctx) {
  Result<std::string> reply =
      tally.Record(deps.llm().Chat(internal::summaryPrompt(shot_lines, dialogue), {}, ctx));
  if (!reply) {
    deps.logf("  ⚠️  汇总整理失败（人物/场景/风格信息将留空）: %v", reply.error());
    return std::nullopt;
  }
  std::optional<internal::Outline> o = internal::parseOutline(*reply);
  if (!o) deps.logf("  ⚠️  汇总结果解析失败（人物/场景/风格信息将留空）");
  return o;
}

std::optional<Analysis> AnalysisOf(const Deps& deps, const config::DescribeFramework& f,
                                   std::span<const std::string> shot_lines,
                                   std::span<const std::string> dialogue, CallTally& tally,
                                   const Context& ctx) {
  Result<std::string> reply =
      tally.Record(deps.llm().Chat(internal::analysisPrompt(f, shot_lines, dialogue), {}, ctx));
  if (!reply) {
    deps.logf("  ⚠️  分析框架《%s》执行失败（源文件将不含分析节）: %v", f.Name, reply.error());
    return std::nullopt;
  }
  std::optional<std::map<std::string, std::string>> answers = internal::parseAnalysis(*reply);
  if (!answers) {
    deps.logf("  ⚠️  分析框架《%s》结果解析失败（源文件将不含分析节）", f.Name);
    return std::nullopt;
  }
  Analysis a{.Framework = f.Name};
  for (const config::DescribeDimension& d : f.Dimensions) {
    auto it = answers->find(d.Key);
    if (it == answers->end()) continue;
    std::string_view text = strings::TrimSpace(it->second);
    if (text.empty()) continue;
    a.Dimensions.push_back(AnalysisDimension{.Key = d.Key, .Title = d.Hint, .Text = std::string(text)});
  }
  if (a.Dimensions.empty()) {
    deps.logf("  ⚠️  分析框架《%s》未产出任何维度结论（源文件将不含分析节）", f.Name);
    return std::nullopt;
  }
  return a;
}

// The stage of a run's stills, beside the anchors directory so that they
// can take its place in one step; the sources directory is made below the
// folder, never the folder itself.
Result<TempDir> MakeStillsStage(const std::string& folder, std::string_view video_id) {
  const std::string sources = SourcesDir(folder);
  if (auto r = MakeDirsBelow(folder, sources, 0755); !r) return Fail(Errorf("vsx: 创建锚点目录: %w", r.error()));
  Result<TempDir> stage = TempDir::Make(sources, std::string(video_id) + "_anchors.tmp-");
  if (!stage) return Fail(Errorf("vsx: 创建锚点目录: %w", stage.error()));
  // Readable as the anchors directory it becomes.
  if (::chmod(stage->path().c_str(), 0755) != 0) {
    return Fail(Errorf("vsx: 创建锚点目录: %w", Error::FromErrno("chmod", stage->path(), errno)));
  }
  return stage;
}

}  // namespace

bool IsContentHash(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<Described> DescribeVideo(std::string_view folder, const db::Video& video,
                                std::span<const db::Segment> segments, const Deps& deps,
                                const Context& ctx) {
  if (!deps.Media) return Fail("vsx: 缺少 media 依赖");
  if (!deps.VLM.Enabled()) return Fail("vsx: 未配置画面理解服务（TAVIK_VLM_BASE_URL/TAVIK_VLM_MODEL）");
  if (video.Status != db::kVideoDone) {
    return Fail(Sprintf("vsx: 视频 %s 尚未完成索引（当前状态 %s）", video.Filename, video.Status));
  }
  if (!IsContentHash(video.ID)) {
    return Fail("vsx: video ID 必须是完整文件内容哈希（64 位小写十六进制）");
  }
  // The stills are staged below it, and the media tools refuse
  // relative output paths: with a relative folder every still would fail
  // silently and each shot be described without its pictures.
  if (!folder.starts_with('/')) return Fail(Sprintf("vsx: 目录必须是绝对路径: %s", folder));

  const double threshold = deps.SceneThreshold > 0 ? deps.SceneThreshold : kDefaultSceneThreshold;
  Result<std::vector<double>> cuts = deps.Media->SceneDetect(video.Filepath, threshold, ctx);
  if (!cuts) return Fail(Errorf("vsx: 镜头检测: %w", cuts.error()));
  const std::vector<Span> spans = BuildShots(*cuts, segments, video.Duration);
  if (spans.empty()) return Fail(Errorf("vsx: 视频时长非法（%v）", video.Duration));
  deps.logf("  🎬 %s: %d 个镜头（%d 个切换点）", video.Filename, spans.size(), cuts->size());

  Result<TempDir> stage = MakeStillsStage(std::string(folder), video.ID);
  if (!stage) return Fail(stage.error());
  const std::string anchors_dir = stage->path();

  CallTally tally;
  std::vector<DescribedShot> shots;
  std::vector<std::string> shot_lines;
  std::string previous_brief;
  int silent_shots = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (auto err = ctx.Err()) return Fail(*err);
    DescribedShot s;
    s.span = spans[i];
    s.shot.ID = Sprintf("sh%03d", i + 1);
    std::vector<std::string> stills;
    TakeStills(deps, video, anchors_dir, s.span, s, stills, ctx);

    ShotDescription desc = DescribeShot(deps, s.span, stills, previous_brief, tally, ctx);
    silent_shots = desc.silent ? silent_shots + 1 : 0;
    if (silent_shots >= kMaxSilentShots) {
      if (auto err = ctx.Err()) return Fail(*err);
      return Fail(Errorf("vsx: 画面理解服务连续 %d 个镜头无响应，已中止: %w", silent_shots,
                         tally.last_error.value_or(Error("vlm: 无响应"))));
    }
    previous_brief = desc.brief;
    s.vision = std::move(desc.vision);

    s.shot.Start = internal::round2(s.span.Start);
    s.shot.Duration = internal::round2(s.span.End - s.span.Start);
    if (!s.vision.OnScreenText.empty()) s.shot.TextOverlay = s.vision.OnScreenText;
    if (!s.vision.Camera.empty() || !s.vision.ShotSize.empty()) {
      s.shot.Camera = Camera{.Movement = s.vision.Camera, .ShotSize = s.vision.ShotSize};
    }
    shot_lines.push_back(internal::shotSummaryLine(s.shot.ID, s.vision));
    shots.push_back(std::move(s));
  }

  const std::vector<std::string> dialogue = internal::dialogueLines(segments);
  std::optional<internal::Outline> outline = OutlineOf(deps, shot_lines, dialogue, tally, ctx);
  std::optional<Analysis> analysis;
  if (deps.Framework) analysis = AnalysisOf(deps, *deps.Framework, shot_lines, dialogue, tally, ctx);

  // A run cancelled on the way has failed requests only because of that;
  // its degraded document must not be saved as finished.
  if (auto err = ctx.Err()) return Fail(*err);
  // With no answer from any model the document would be a skeleton that is
  // then recorded as done and never described again.
  if (tally.answered == 0) {
    return Fail(Errorf("vsx: 所有模型请求均失败，未生成源文件: %w",
                       tally.last_error.value_or(Error("vlm: 无响应"))));
  }

  return Described(internal::assembleDoc(video, std::move(shots), segments,
                                         outline.value_or(internal::Outline{}), std::move(analysis),
                                         internal::FormatRFC3339Local(std::chrono::system_clock::now())),
                   std::string(folder), video.ID, std::move(*stage));
}

Result<std::string> Described::Save() {
  if (stage_.path().empty()) return Fail(std::string("vsx: 源文件已保存"));
  if (auto valid = doc.Validate(); !valid) return Fail(valid.error());
  const std::string stills = stage_.path();
  const std::string anchors = AnchorsDir(folder_, video_id_);
  if (auto r = ExchangeInto(stills, anchors); !r) return Fail(Errorf("vsx: 替换锚点目录: %w", r.error()));
  Result<std::string> saved = doc.SaveFile(folder_, video_id_);
  if (!saved) {
    // The document saved before names the previous stills. When there were
    // none, the new ones stay, named by nothing.
    (void)ExchangeInto(stills, anchors);
    return saved;
  }
  stage_ = TempDir();
  return saved;
}

}  // namespace tavik::vsx
