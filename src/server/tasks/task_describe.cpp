// Source-generation tasks: their submissions and their run.
//
// Every catalogue these open is an existing one (db::DB::OpenExisting): a
// folder without an index is a failure to report, never a reason to leave a
// new empty index behind.
#include <algorithm>
#include <optional>
#include <utility>

#include "base/format.h"
#include "config/frameworks.h"
#include "db/db.h"
#include "media/media.h"
#include "server/tasks/task_runner.h"
#include "vlm/client.h"
#include "vsx/describe.h"
#include "vsx/doc.h"
#include "vsx/pending.h"

namespace tavik::server {

// What one run takes from the settings. RunDescribe builds it once, before its first video, so a
// change of settings during a long run does not mix models within that run.
struct TaskRunner::DescribeDepsOut {
  media::Media media;
  vlm::Client vision;
  vlm::Client language;
  std::optional<config::DescribeFramework> framework;
  double scene_threshold = 0;
};

namespace {

// A blank video_id makes the task folder-wide: RunDescribe then looks up the pending videos
// itself. The state must be queued, since Run ignores a task in any other.
Task DescribeTask(std::string folder, std::string video_id, std::string target, bool force) {
  Task t;
  t.Kind = std::string(kKindDescribe);
  t.Folder = std::move(folder);
  t.VideoID = std::move(video_id);
  t.Target = std::move(target);
  t.Force = force;
  t.State = std::string(kStateQueued);
  return t;
}

Result<std::unique_ptr<db::DB>> OpenCatalogue(const std::string& folder) {
  return db::DB::OpenExisting(db::IndexDBPath(folder));
}

// The vision model, and the language model after a "+" when it has a name
// of its own.
std::string EngineLabel(const vlm::Client& vision, const vlm::Client& language) {
  const std::string& v = vision.Model();
  const std::string& l = language.Model();
  // With "vl" and "llm" the label is "vl+llm"; with "vl" for both it is "vl". Only names are
  // compared, so one model name behind two base URLs still gives the short form.
  if (l.empty() || l == v) return v;
  return v + "+" + l;
}

size_t ShotCount(const vsx::Doc& doc) {
  size_t n = 0;
  for (const vsx::Scene& scene : doc.Timeline.Scenes) n += scene.Shots.size();
  return n;
}

}  // namespace

// Queues one task per pending video instead of one for the folder, so that each can fail or be
// retried by itself. RunIndex calls this after a folder pass when automatic generation is on.
TaskSnapshot TaskRunner::SubmitDescribeFolder(std::string folder) {
  Result<std::vector<db::Video>> pending = PendingDescribeVideos(folder);
  if (!pending) {
    // The task finds the pending videos itself, or says why it cannot.
    return Submit(DescribeTask(std::move(folder), "", "", false));
  }
  // The blank snapshot, with no ID, is how a caller learns that nothing was queued.
  if (pending->empty()) {
    Log(Sprintf("[task] ⏭  %s 无待生成源文件的视频，跳过", folder));
    return {};
  }
  TaskSnapshot first;
  for (const db::Video& v : *pending) {
    TaskSnapshot s = SubmitBestEffort(DescribeTask(folder, v.ID, v.Filename, false));
    // The first submission that got an ID stands for the batch. If the IDs come back as "", "t2"
    // and "t3", the answer is t2, and t3 is queued all the same.
    if (first.ID.empty() && !s.ID.empty()) first = std::move(s);
  }
  return first;
}

TaskSnapshot TaskRunner::SubmitDescribeVideo(std::string folder, std::string video_id, bool force) {
  // Must come before the next line, which moves folder and video_id away.
  std::string target = DescribeSubmitPrepare(folder, video_id);
  return SubmitDescribe(std::move(folder), std::move(video_id), std::move(target), force, false);
}

// For callers that already know the file name, such as the indexer's callback, so no catalogue is
// opened here. It never forces: a video whose source is done by the time the task runs is skipped.
TaskSnapshot TaskRunner::SubmitDescribeVideoBestEffort(std::string folder, std::string video_id, std::string target) {
  return SubmitDescribe(std::move(folder), std::move(video_id), std::move(target), false, true);
}

TaskSnapshot TaskRunner::SubmitDescribe(std::string folder, std::string video_id, std::string target, bool force,
                                        bool best_effort) {
  Task t = DescribeTask(std::move(folder), std::move(video_id), std::move(target), force);
  return best_effort ? SubmitBestEffort(std::move(t)) : Submit(std::move(t));
}

// Returns the number of accepted submissions and the distinct task ids, which can differ: a folder
// listed twice with one finished video gives 2 and a single id. A folder whose catalogue cannot be
// read is logged and passed over.
std::pair<int64_t, std::vector<std::string>> TaskRunner::SubmitReanalyze(const std::vector<std::string>& folders) {
  int64_t submitted = 0;
  std::vector<std::string> ids;
  for (const std::string& folder : folders) {
    Result<std::vector<db::Video>> done = SourceDoneVideos(folder);
    if (!done) {
      Log(Sprintf("[task] ⚠️  %s 重分析预检失败，跳过: %v", folder, done.error()));
      continue;
    }
    for (const db::Video& v : *done) {
      // Forced, because these sources are done by definition and RunDescribe would otherwise skip
      // each of them.
      const TaskSnapshot s = Submit(DescribeTask(folder, v.ID, v.Filename, true));
      if (s.ID.empty()) continue;
      ++submitted;
      // A submission merged into a queued twin answers with the twin's id.
      if (std::find(ids.begin(), ids.end(), s.ID) == ids.end()) ids.push_back(s.ID);
    }
  }
  return {submitted, std::move(ids)};
}

Result<std::vector<db::Video>> TaskRunner::PendingDescribeVideos(const std::string& folder) const {
  auto catalogue = OpenCatalogue(folder);
  if (!catalogue) return Fail(catalogue.error());
  // The cooldown leaves out videos whose generation failed a short while ago. The time comes from
  // the runner's clock, so a test can move past the cooldown without waiting.
  auto pending = vsx::PendingVideos(**catalogue, kDescribeRetryCooldown, clock_.Now());
  (void)(*catalogue)->Close();
  return pending;
}

// Finds the file name to show while the task waits. A failure gives a blank name and no error:
// RunDescribe opens the catalogue again, sets the name from there and reports what is wrong.
std::string TaskRunner::DescribeSubmitPrepare(const std::string& folder, const std::string& video_id) const {
  auto catalogue = OpenCatalogue(folder);
  if (!catalogue) return "";
  auto video = (*catalogue)->GetVideo(video_id);
  (void)(*catalogue)->Close();
  return video ? video->Filename : "";
}

Result<std::vector<db::Video>> TaskRunner::SourceDoneVideos(const std::string& folder) const {
  auto catalogue = OpenCatalogue(folder);
  if (!catalogue) return Fail(catalogue.error());
  auto videos = (*catalogue)->ListVideos();
  // The second query is left out when the first failed. The placeholder is then never looked at,
  // because the error of videos is returned first.
  auto sources = videos ? (*catalogue)->SourcesByVideo() : Result<std::map<std::string, db::Source>>{};
  (void)(*catalogue)->Close();
  if (!videos) return Fail(videos.error());
  if (!sources) return Fail(sources.error());
  std::vector<db::Video> done;
  for (db::Video& v : *videos) {
    // Both the indexing and the source must be done. A video with no source row, or with a failed
    // one, belongs to the pending pass and not to a re-analysis.
    if (v.Status != db::kVideoDone) continue;
    auto it = sources->find(v.ID);
    if (it != sources->end() && it->second.Status == db::kSourceDone) done.push_back(std::move(v));
  }
  return done;
}

// Runs inside settings_.Read, under the configuration lock. The task lock comes before that one,
// so nothing here may take mu_.
TaskRunner::DescribeDepsOut TaskRunner::DescribeDeps(const config::Config& cfg) {
  DescribeDepsOut d;
  d.media = media::New();
  d.vision = vlm::New(cfg.VLMBaseURL, cfg.VLMAPIKey, cfg.VLMModel, "");
  // The model name alone decides. While it is blank, the language client takes URL, key and model
  // from the vision settings together, and a DescribeLLMBaseURL set without a model has no effect.
  if (!cfg.DescribeLLMModel.empty()) {
    d.language = vlm::New(cfg.DescribeLLMBaseURL, cfg.DescribeLLMAPIKey, cfg.DescribeLLMModel, "");
  } else {
    d.language = vlm::New(cfg.VLMBaseURL, cfg.VLMAPIKey, cfg.VLMModel, "");
  }
  d.framework = config::ResolveFramework(cfg.DescribeFramework, cfg.DescribeFrameworks);
  d.scene_threshold = cfg.SceneDetectThresh;
  return d;
}

// Takes the video's row from running to failed, with the reason, so that it does not go on
// claiming a run that has ended.
void TaskRunner::DescribeFail(db::DB& catalogue, const db::Video& video, const std::string& engine,
                              const Error& err) {
  db::Source s;
  s.VideoID = video.ID;
  s.Status = std::string(db::kSourceFailed);
  s.Engine = engine;
  s.Err = err.message();
  (void)catalogue.UpsertSource(s);  // the task log still says what failed
}

// Called by Run on the worker without mu_ held. The argument f is a private copy read without a
// lock, while task is shared and its fields change only under mu_. Every way out ends the task
// through FinishTask or FailTask.
void TaskRunner::RunDescribe(const std::shared_ptr<Task>& task, const Task& f) {
  DescribeDepsOut deps = settings_.Read([](const config::Config& c) { return DescribeDeps(c); });
  auto opened = OpenCatalogue(f.Folder);
  if (!opened) {
    FailTask(task, opened.error().message());
    return;
  }
  const std::unique_ptr<db::DB> catalogue = std::move(*opened);
  // Declared after the pointer and so destroyed before it: the close runs on a catalogue that
  // still exists, whichever return is taken.
  struct CatalogueCloser {
    db::DB& d;
    ~CatalogueCloser() { (void)d.Close(); }
  } const close_on_return{*catalogue};

  std::vector<db::Video> videos;
  if (!f.VideoID.empty()) {
    Result<db::Video> video = catalogue->GetVideo(f.VideoID);
    if (!video) {
      FailTask(task, Sprintf("获取视频 %s: %v", f.VideoID, video.error()));
      return;
    }
    // Looks again at run time, since another task may have finished this video while this one was
    // queued. A source that cannot be read, as when it has no row yet, goes on to generation.
    if (!f.Force) {
      Result<db::Source> source = catalogue->GetSource(f.VideoID);
      if (source && source->Status == db::kSourceDone) {
        {
          // The inner scope releases mu_ before FinishTask, which locks it again through
          // FinishRun; holding it across that call would deadlock.
          std::unique_lock lock(mu_);
          task->Target = video->Filename;
          task->Report.emplace();
          task->Report->Total = 1;
          task->Report->Skipped = 1;
        }
        AppendTaskLog(task, Sprintf("  ⏭  %s 已有源文件，跳过（可能由其他任务先行完成）", video->Filename));
        FinishTask(task, kStateDone, "");
        return;
      }
    }
    {
      std::unique_lock lock(mu_);
      task->Target = video->Filename;
    }
    // A task for one video does not ask PendingVideos, so neither the cooldown nor an unfinished
    // indexing stops it here. The generator itself refuses a video that is not indexed.
    videos.push_back(std::move(*video));
  } else {
    auto pending = vsx::PendingVideos(*catalogue, kDescribeRetryCooldown, clock_.Now());
    if (!pending) {
      FailTask(task, pending.error().message());
      return;
    }
    videos = std::move(*pending);
  }
  {
    // The report must exist before the loop, which raises its counters without testing for one.
    std::unique_lock lock(mu_);
    task->Report.emplace();
    task->Report->Total = static_cast<int64_t>(videos.size());
  }
  if (videos.empty()) {
    AppendTaskLog(task, "没有待生成源文件的视频（全部已完成，或尚未完成索引）");
    FinishTask(task, kStateDone, "");
    return;
  }

  const std::string engine = EngineLabel(deps.vision, deps.language);
  const vsx::Deps generator{.Media = deps.media,
                            .VLM = deps.vision,
                            .LLM = deps.language,
                            .SceneThreshold = deps.scene_threshold,
                            .Framework = deps.framework};
  const Context ctx = cancel_.context();
  int64_t done = 0;
  int64_t failed = 0;
  for (const db::Video& v : videos) {
    // Tested before each video, so those not reached keep their rows untouched. The task ends as
    // failed even when earlier videos succeeded; their finished sources stay.
    if (ctx.Cancelled()) {
      FinishTask(task, kStateFailed, kMsgCancelled);
      return;
    }
    db::Source running;
    running.VideoID = v.ID;
    running.Status = std::string(db::kSourceRunning);
    running.Engine = engine;
    // Stills are swapped in before the document is saved: unless the row
    // says running first, a kill in between leaves "done" naming a document
    // of another run's stills. An id no row can have is refused by the
    // generator in its own words before it touches anything.
    if (auto marked = catalogue->UpsertSource(running); !marked && vsx::IsContentHash(v.ID)) {
      // Ends the whole task and not just this video: the remaining ones are not tried.
      AppendTaskLog(task, Sprintf("  ❌ %s: %v", v.Filename, marked.error()));
      FailTask(task, marked.error().message());
      return;
    }
    // Gathers the steps that can fail into one result, so that any failure is handled once below
    // and the loop moves on to the next video.
    Result<size_t> shots = [&]() -> Result<size_t> {
      auto segments = catalogue->SegmentsOf(v.ID);
      if (!segments) return Fail(segments.error());
      Result<vsx::Described> made = vsx::DescribeVideo(f.Folder, v, *segments, generator, ctx);
      if (!made) return Fail(made.error());
      // Saved before the row turns to done, so a done row names a document already written.
      if (auto saved = made->Save(); !saved) return Fail(saved.error());
      db::Source record;
      record.VideoID = v.ID;
      record.Status = std::string(db::kSourceDone);
      record.Engine = engine;
      // Relative to the folder's .tavik directory: for an id X the document is
      // .tavik/sources/X.vsx.
      record.Path = "sources/" + v.ID + ".vsx";
      record.Title = made->doc.Title;
      if (auto r = catalogue->UpsertSource(record); !r) return Fail(r.error());
      return ShotCount(made->doc);
    }();
    if (shots) {
      ++done;
      {
        std::unique_lock lock(mu_);
        ++task->Report->Done;
      }
      AppendTaskLog(task, Sprintf("  🎬 %s: %d 镜头 → sources/%s.vsx", v.Filename, *shots, v.ID));
    } else {
      ++failed;
      DescribeFail(*catalogue, v, engine, shots.error());
      AppendTaskLog(task, Sprintf("  ❌ %s: %v", v.Filename, shots.error()));
      std::unique_lock lock(mu_);
      ++task->Report->Failed;
    }
  }
  // One success is enough: 2 done and 1 failed ends as done, with the failure in the report and
  // the log. With 0 done and 1 failed the task itself fails.
  if (done > 0 || failed == 0) {
    FinishTask(task, kStateDone, "");
    Log(Sprintf("[task %s] 源文件生成完成：完成 %d，失败 %d", f.ID, done, failed));
    return;
  }
  FailTask(task, Sprintf("%d 个视频的源文件全部生成失败（详见任务日志）", failed));
}

}  // namespace tavik::server
