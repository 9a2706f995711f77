/*
 * Generates and saves a source document for one named video, or for every video the catalogue
 * reports as pending. For each video the segments are read from the catalogue, its source row is
 * marked running, the document is generated with the model clients in `deps` and saved, and the
 * row ends as done or failed. The row is written before and after the work, so the catalogue shows
 * how far a run came. A failed generation moves on to the next video, while a catalogue read or
 * save that fails ends the command.
 */
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>

#include "app/command_output.h"
#include "app/commands.h"
#include "app/runtime.h"
#include "app/signals.h"
#include "base/file.h"
#include "base/flag.h"
#include "base/format.h"
#include "config/frameworks.h"
#include "config/paths.h"
#include "db/db.h"
#include "media/media.h"
#include "vlm/client.h"
#include "vsx/describe.h"
#include "vsx/pending.h"

namespace tavik::app {

namespace {

constexpr std::string_view kDescribeUsage = "用法: tavik describe [--video <id>] <folder>";

// Closes the catalogue on every way out.
struct CatalogueCloser {
  db::DB& cat;
  ~CatalogueCloser() { (void)cat.Close(); }
};

// Arguments left out become empty strings, so a failed row carries its error text but no engine,
// path or title.
db::Source SourceRow(const std::string& id, std::string_view status, std::string err, std::string engine = "",
                     std::string path = "", std::string title = "") {
  db::Source s;
  s.VideoID = id;
  s.Status = std::string(status);
  s.Err = std::move(err);
  s.Engine = std::move(engine);
  s.Path = std::move(path);
  s.Title = std::move(title);
  return s;
}

}  // namespace

Result<void> cmdDescribe(const std::vector<std::string>& args) {
  flag::FlagSet fs("describe");
  std::string* video_id =
      fs.String("video", "", "只为指定视频生成源文件（64 位内容 SHA-256）；省略则补齐目录内全部缺源文件的视频");
  if (Result<void> r = fs.Parse(args); !r) return r;
  // No folder and two folders are both refused. This is an ordinary failure, so it exits with 1,
  // not with the 2 of a flag that does not parse.
  if (fs.Args().size() != 1) return Fail(std::string(kDescribeUsage));
  const std::string given = fs.Args()[0];
  const std::string cat_path = db::IndexDBPath(given);
  // Tested before the open so that a folder without an index is answered with the command that
  // builds one.
  if (!PathExists(cat_path)) {
    return Fail(Sprintf("该目录尚未建索引（%s 不存在），先运行: tavik index %s", cat_path, given));
  }
  // As `index` registers it: absolute, links resolved. The stills and the
  // source file are written below it.
  const std::string folder = config::ResolvePath(given);
  Result<std::unique_ptr<db::DB>> opened = db::DB::Open(cat_path);
  if (!opened) return Fail(opened.error());
  db::DB& cat = **opened;
  // Declared after `opened`, so it is destroyed first and Close runs while the database object
  // still exists.
  CatalogueCloser closer{cat};

  std::vector<db::Video> videos;
  // A video named by id is taken without asking whether it is pending, so one that already has a
  // source file is generated again.
  if (!video_id->empty()) {
    Result<db::Video> v = cat.GetVideo(*video_id);
    if (!v) return Fail(Errorf("获取视频 %s: %w", *video_id, v.error()));
    videos.push_back(std::move(*v));
  } else {
    Result<std::vector<db::Video>> pending = vsx::PendingVideos(cat, std::chrono::seconds(0));
    if (!pending) return Fail(pending.error());
    videos = std::move(*pending);
  }
  // Can hold only for the pending list, since the --video branch has added a video or returned. It
  // comes before the service settings are looked at, so a folder with nothing to do succeeds even
  // when no service is configured.
  if (videos.empty()) {
    Out(stdout, "没有待生成源文件的视频（全部已完成，或尚未完成索引）\n");
    return {};
  }

  config::Config cfg = loadRuntimeConfig();
  if (cfg.VLMBaseURL.empty() || cfg.VLMModel.empty()) {
    return Fail(std::string("未配置画面理解服务（TAVIK_VLM_BASE_URL / TAVIK_VLM_MODEL），无法生成源文件"));
  }
  vsx::Deps deps;
  deps.Media = media::New();
  deps.VLM = vlm::New(cfg.VLMBaseURL, cfg.VLMAPIKey, cfg.VLMModel, "");
  // Without a separate describe model the vision model also serves as `deps.LLM`, and then its
  // address and key are used as well, not just its name.
  const std::string outline_model = cfg.DescribeLLMModel.empty() ? cfg.VLMModel : cfg.DescribeLLMModel;
  deps.LLM = cfg.DescribeLLMModel.empty() ? vlm::New(cfg.VLMBaseURL, cfg.VLMAPIKey, cfg.VLMModel, "")
                                          : vlm::New(cfg.DescribeLLMBaseURL, cfg.DescribeLLMAPIKey,
                                                     cfg.DescribeLLMModel, "");
  deps.SceneThreshold = cfg.SceneDetectThresh;
  deps.Logf = [](std::string_view line) { Out(stdout, std::string(line) + "\n"); };
  // An unknown framework id is a warning, not an error: `deps.Framework` stays unset and the run
  // goes on without that analysis.
  if (!cfg.DescribeFramework.empty()) {
    deps.Framework = config::ResolveFramework(cfg.DescribeFramework, cfg.DescribeFrameworks);
    if (!deps.Framework) {
      Out(stdout, Sprintf("  ⚠️  分析框架 %q 不存在（内置或自定义清单中均无此 id），本次不做框架分析\n",
                          cfg.DescribeFramework));
    }
  }
  // Recorded in the source row. Vision model "a" with outline model "b" gives "a+b"; the same name
  // for both gives just "a".
  const std::string engine = outline_model == cfg.VLMModel ? cfg.VLMModel : cfg.VLMModel + "+" + outline_model;

  // One context is shared by all videos and handed to each DescribeVideo call.
  SignalContext sig({SIGINT, SIGTERM});
  int done = 0, failed = 0;
  for (const db::Video& v : videos) {
    Out(stdout, Sprintf("==> 生成源文件 %s（%.0fs）\n", v.Filename, v.Duration));
    Result<std::vector<db::Segment>> segs = cat.SegmentsOf(v.ID);
    if (!segs) return Fail(segs.error());
    // Running until the document is saved, as the service marks it: a run
    // killed while its stills take the old ones' place is done again.
    // An id no row can have is refused by the generator in its own words.
    if (auto marked = cat.UpsertSource(SourceRow(v.ID, db::kSourceRunning, "", engine));
        !marked && vsx::IsContentHash(v.ID)) {
      // A well-formed id that cannot be marked ends the run before its generation starts.
      return Fail(marked.error());
    }
    Result<vsx::Described> made = vsx::DescribeVideo(folder, v, *segs, deps, sig.context());
    // The failure is kept in the row and printed here at once, which is why the command can end
    // quietly later.
    if (!made) {
      (void)cat.UpsertSource(SourceRow(v.ID, db::kSourceFailed, made.error().message()));
      Out(stderr, Sprintf("  ❌ %s: %v\n", v.Filename, made.error()));
      ++failed;
      continue;
    }
    Result<std::string> written = made->Save();
    // Unlike a failed generation this ends the whole run; the remaining videos would be saved
    // below the same folder.
    if (!written) {
      (void)cat.UpsertSource(SourceRow(v.ID, db::kSourceFailed, written.error().message()));
      return Fail(written.error());
    }
    const vsx::Doc& doc = made->doc;
    (void)cat.UpsertSource(SourceRow(v.ID, db::kSourceDone, "", engine, "sources/" + v.ID + ".vsx", doc.Title));
    size_t shots = 0;
    for (const auto& scene : doc.Timeline.Scenes) shots += scene.Shots.size();
    Out(stdout, Sprintf("  ✅ %d 镜头 / %d 场景 → %s\n", shots, doc.Timeline.Scenes.size(), *written));
    ++done;
  }
  Out(stdout, Sprintf("\n完成 %d，失败 %d\n", done, failed));
  // One success is enough for status 0: 1 done and 2 failed returns success, 0 done and 2 failed
  // returns ErrQuietFailure, whose videos have each had their error line already.
  if (failed > 0 && done == 0) return Fail(ErrQuietFailure);
  return {};
}

}  // namespace tavik::app
