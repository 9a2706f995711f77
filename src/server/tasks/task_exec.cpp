// Execution of one task: the start, the work of its kind, the end.
//
//   run ─> remove ─────────────> FinishRun
//       ─> remove_dir ─────────> FinishRun
//       ─> describe ───────────> RunDescribe ──> FinishTask / FailTask
//       ─> a plugin's kind ────> RunPluginTask ─> FinishTask / FailTask
//       ─> anything else ──────> RunIndex ─────> FinishRun
//                                  (folder, rescan: then source generation)
//
// A built-in kind whose folder is no longer registered ends at once: its
// work would re-create the catalogue of a folder whose index the user just
// removed.
#include <utility>

#include "base/format.h"
#include "base/free_memory.h"
#include "base/path.h"
#include "config/paths.h"
#include "indexer/indexer.h"
#include "server/tasks/task_runner.h"

namespace tavik::server {

namespace {

Report ReportOf(const indexer::Report& r) {
  Report out;
  out.Total = r.Total;
  out.Done = r.Done;
  out.Skipped = r.Skipped;
  out.Failed = r.Failed;
  out.Elapsed = r.Elapsed;
  // A task shows only its last file; the whole list of a large folder would
  // stay resident with the finished task for nobody to read.
  if (!r.Files.empty()) out.Files.push_back({r.Files.back().Path, r.Files.back().Status, r.Files.back().Err});
  return out;
}

Report FileReportOf(const indexer::FileReport& f) {
  Report out;
  out.Total = 1;
  if (f.Status == indexer::kStatusDone) {
    out.Done = 1;
  } else if (f.Status == indexer::kStatusSkipped) {
    out.Skipped = 1;
  } else {
    out.Failed = 1;
  }
  out.Files.push_back({f.Path, f.Status, f.Err});
  return out;
}

bool BuiltinKind(std::string_view kind) {
  return kind == kKindRemove || kind == kKindRemoveDir || kind == kKindDescribe;
}

}  // namespace

void TaskRunner::SetFolderRegistered(FolderRegisteredFunc registered) {
  std::unique_lock lock(mu_);
  folder_registered_ = std::move(registered);
}

void TaskRunner::SetIndexerDepsForTesting(indexer::Deps deps) {
  std::unique_lock lock(mu_);
  *deps_ = std::move(deps);
}

void TaskRunner::Run(const std::string& id) {
  std::shared_ptr<Task> t;
  Task fields;
  TaskExecutor executor;
  FolderRegisteredFunc registered;
  {
    std::unique_lock lock(mu_);
    t = FindLocked(id);
    // Failed at shut-down while the worker was on its way here, or purged.
    if (!t || t->Purged || t->State != kStateQueued) return;
    if (auto entry = queued_.find(DedupeKey(*t)); entry != queued_.end() && entry->second == id) queued_.erase(entry);
    t->State = std::string(kStateRunning);
    t->StartedAt = clock_.Now();
    fields = *t;
    executor = executor_;
    registered = folder_registered_;
  }
  Log(Sprintf("[task %s] 开始索引 %s", id, fields.Folder));
  if (executor) {
    Result<void> outcome = RunTestExecutor(t, fields, std::move(executor));
    FinishRun(t, outcome ? kStateDone : kStateFailed, outcome ? "" : outcome.error().message());
    return;
  }
  const bool plugin_kind = !BuiltinKind(fields.Kind) && PluginSpec(fields.Kind).has_value();
  if (!plugin_kind && registered) {
    const std::string canonical = config::ResolvePath(fields.Folder);
    if (!registered(canonical)) {
      FinishRun(t, kStateFailed, Sprintf(kMsgFolderNotRegistered, EscapeControlBytes(canonical)));
      return;
    }
  }
  if (fields.Kind == kKindRemove) {
    RunRemove(t, fields);
  } else if (fields.Kind == kKindRemoveDir) {
    RunRemoveDir(t, fields);
  } else if (fields.Kind == kKindDescribe) {
    RunDescribe(t, fields);
  } else if (plugin_kind) {
    RunPluginTask(t, fields);
  } else {
    RunIndex(t, fields);
  }
  // A folder's task leaves its reports, snapshots and pages freed in this
  // worker's arena, only some of which its catalogue's close could return.
  ReturnFreeMemory();
}

Result<void> TaskRunner::RunTestExecutor(const std::shared_ptr<Task>& task, const Task& fields,
                                         TaskExecutor executor) {
  TaskExecution execution;
  execution.task = fields;
  execution.ctx = cancel_.context();
  execution.log = [this, task](std::string_view line) { AppendTaskLog(task, line); };
  execution.set_report = [this, task](Report report) { SetReport(task, std::move(report)); };
  return executor(execution);
}

void TaskRunner::RunRemove(const std::shared_ptr<Task>& task, const Task& f) {
  indexer::RemovedPath removed = indexer::RemoveByPathWithID(f.Folder, f.Path);
  SetReport(task, Report{});
  if (removed.error) {
    // The path is out of the catalogue when only the clean-up after it
    // failed: its tasks go all the same, those of its video by the id.
    if (removed.removed) PurgeTasksForFile(f.Folder, f.Path, removed.video_id);
    FinishRun(task, kStateFailed, removed.error->message());
    return;
  }
  PurgeTasksForFile(f.Folder, f.Path, removed.video_id);
  FinishRun(task, kStateDone, "");
  if (removed.removed) {
    Log(Sprintf("[task %s] 已移除索引与关联任务: %s", f.ID, path::Base(f.Path)));
  } else {
    Log(Sprintf("[task %s] 索引中无此文件（可能未索引过），已清理关联任务: %s", f.ID, path::Base(f.Path)));
  }
}

void TaskRunner::RunRemoveDir(const std::shared_ptr<Task>& task, const Task& f) {
  indexer::PruneResult removed = indexer::RemoveByDir(f.Folder, f.Path);
  SetReport(task, Report{});
  if (removed.error) {
    // The paths removed before the failure keep their tasks.
    FinishRun(task, kStateFailed, removed.error->message());
    return;
  }
  for (const indexer::PrunedItem& item : removed.items) PurgeTasksForFile(f.Folder, item.Path, item.VideoID);
  PurgeTasksForDir(f.Folder, f.Path);
  FinishRun(task, kStateDone, "");
  Log(Sprintf("[task %s] 已移除目录索引与关联任务: %s（共清理 %d 个视频）", f.ID, path::Base(f.Path),
              removed.items.size()));
}

void TaskRunner::RunIndex(const std::shared_ptr<Task>& task, const Task& f) {
  // Only these four: the frame interval and grid size stay the indexer's
  // own (2 s, 4 x 5), whatever the settings say for the `index` command.
  indexer::Options opts;
  opts.NoVLM = f.NoVLM;
  opts.Logf = [this, task](std::string_view format, std::initializer_list<FmtArg> args) {
    TaskLogf(task, format, args);
  };
  const bool file = f.Kind == kKindFile;
  if (file) {
    opts.OnVideoDone = [this, &f](const std::string& video_id, const std::string& file_name) {
      OnVideoIndexed(f, video_id, file_name);
    };
  }
  const config::Config cfg = settings_.Snapshot();
  opts.VisualLevel = cfg.VisualLevel;
  if (folders_ != nullptr) {
    // Not an empty directory in the folder's place: an unmounted disk's
    // mount point would get a catalogue listing nothing, with no error.
    Result<FileID> root = folders_->IndexRoot(config::ResolvePath(f.Folder));
    if (!root) {
      FinishRun(task, kStateFailed, root.error().message());
      return;
    }
    opts.Root = indexer::RootID{root->dev, root->ino};
  }

  indexer::Deps deps;
  {
    std::shared_lock lock(mu_);
    deps = *deps_;
  }
  if (!deps.Multimodal && cfg.MultimodalBackend == "gemma") {
    auto mm = engines_->Multimodal(cfg);
    if (mm) {
      deps.Multimodal = std::move(*mm);
    } else {
      Log(Sprintf("[task %s] ⚠️  统一多模态向量引擎不可用: %v", f.ID, mm.error()));
    }
  }
  if (!deps.Embedder) {
    auto text = engines_->Embedder(cfg);
    if (text) {
      deps.Embedder = std::move(*text);
    } else {
      Log(Sprintf("[task %s] ⚠️  语义搜索不可用: %v（自动改用关键词搜索）", f.ID, text.error()));
    }
  }
  if (!deps.Clip) {
    auto clip = engines_->Clipper(cfg);
    if (clip) {
      deps.Clip = std::move(*clip);
    } else {
      Log(Sprintf("[task %s] ⚠️  以图搜图不可用: %v（本次跳过画面匹配）", f.ID, clip.error()));
    }
  }

  auto built = indexer::New(f.Folder, cfg, std::move(opts), std::move(deps));
  if (!built) {
    FinishRun(task, kStateFailed, built.error().message());
    return;
  }
  std::unique_ptr<indexer::Indexer> ix = std::move(*built);
  // Closed before the task is seen to end, on every way out, so that a
  // finished task leaves no frame directory and no open handle behind.
  const auto end = [&](std::string_view state, std::string err) {
    (void)ix->Close();
    FinishRun(task, state, std::move(err));
  };
  const Context ctx = cancel_.context();

  if (file) {
    indexer::FileResult one = ix->IndexFile(f.Path, ctx);
    SetReport(task, FileReportOf(one.report));
    if (one.error) {
      end(kStateFailed, one.error->message());
      return;
    }
    end(kStateDone, "");
    Log(Sprintf("[task %s] 文件索引完成: %s", f.ID, path::Base(f.Path)));
    // A file task ends here: its videos were queued for source generation
    // one by one, and a folder-wide pass would only repeat that.
    return;
  }

  indexer::RunResult whole = ix->Run(ctx);
  if (whole.report) SetReport(task, ReportOf(*whole.report));
  if (whole.error) {
    end(kStateFailed, whole.error->message());
    return;
  }
  if (f.Kind == kKindRescan) {
    indexer::PruneResult pruned = ix->PruneDetails(ctx);
    if (pruned.error) {
      AppendTaskLog(task, Sprintf("⚠️  清理已消失文件的索引失败: %v", *pruned.error));
    } else if (!pruned.items.empty()) {
      AppendTaskLog(task, Sprintf("🗑  已清理 %d 条消失文件的索引与关联任务", pruned.items.size()));
      for (const indexer::PrunedItem& item : pruned.items) PurgeTasksForFile(f.Folder, item.Path, item.VideoID);
    }
  }
  end(kStateDone, "");
  const Report r = whole.report ? ReportOf(*whole.report) : Report{};
  Log(Sprintf("[task %s] 完成：共 %d，完成 %d，跳过 %d，失败 %d", f.ID, r.Total, r.Done, r.Skipped, r.Failed));
  if (AutoDescribe()) SubmitDescribeFolder(f.Folder);
}

void TaskRunner::TaskLogf(const std::shared_ptr<Task>& task, std::string_view format,
                          std::initializer_list<FmtArg> args) {
  AppendTaskLog(task, SprintfArgs(format, args));
}

void TaskRunner::OnVideoIndexed(const Task& f, const std::string& video_id, const std::string& file_name) {
  // The configuration lock is released before the submission takes the
  // task lock, which comes before it.
  if (AutoDescribe()) SubmitDescribeVideoBestEffort(f.Folder, video_id, file_name);
}

bool TaskRunner::AutoDescribe() const {
  return settings_.Read([](const config::Config& c) { return c.AutoDescribe; });
}

void TaskRunner::SetReport(const std::shared_ptr<Task>& task, Report report) {
  std::unique_lock lock(mu_);
  task->Report = std::move(report);
}

void TaskRunner::FinishRun(const std::shared_ptr<Task>& task, std::string_view state, std::string err) {
  {
    std::unique_lock lock(mu_);
    if (task->Purged) {
      // Its file went while it ran: it vanishes without a record.
      if (auto it = tasks_.find(task->ID); it != tasks_.end() && it->second == task) {
        tasks_.erase(it);
        std::erase(order_, task->ID);
      }
      return;
    }
    task->State = std::string(state);
    task->Err = err;
    task->FinishedAt = clock_.Now();
  }
  RecordTerminal(task);
  // Every kind logs its start; a failure is logged with its reason, so the
  // service log never shows a task that began and then went quiet.
  if (state == kStateFailed) Log(Sprintf("[task %s] ❌ %s", task->ID, err));
}

void TaskRunner::FailTask(const std::shared_ptr<Task>& task, std::string_view message) {
  FinishRun(task, kStateFailed, std::string(message));
}

void TaskRunner::FinishTask(const std::shared_ptr<Task>& task, std::string_view state, std::string_view err) {
  // A purged source-generation or plugin task vanishes like any other.
  FinishRun(task, state, state == kStateDone ? std::string() : std::string(err));
}

}  // namespace tavik::server
