/*
 * Turns watcher actions into queued server tasks. A thread pops one action at a time, finds the
 * registered folder it belongs to in a newly fetched list, submits one or two tasks and logs a
 * line. The queue and the callbacks of the target are all it shares with the rest of the service.
 */
#include "app/dispatch.h"

#include "base/path.h"
#include "platform/log/logger.h"

namespace tavik::app {

std::string folderOf(const std::vector<std::string>& folders, std::string_view path) {
  Result<std::string> abs = path::Abs(path);
  // A path that cannot be made absolute counts as outside every folder, so its action is dropped.
  if (!abs) return "";
  const std::string& p = *abs;
  const std::string* best = nullptr;
  for (const std::string& f : folders) {
    // The separator test keeps "/video" from claiming "/video2/x.mp4", where p[6] is '2'. A folder
    // ending in "/", such as the root, needs no further one.
    bool inside = p == f || (p.size() > f.size() && p.starts_with(f) && (f.ends_with('/') || p[f.size()] == '/'));
    if (inside && (!best || f.size() > best->size())) best = &f;
  }
  return best ? *best : "";
}

namespace {

server::Task MakeTask(std::string kind, const std::string& folder, std::string path, bool no_vlm) {
  server::Task t;
  t.Kind = std::move(kind);
  t.Folder = folder;
  t.Path = std::move(path);
  t.NoVLM = no_vlm;
  t.State = std::string(server::kStateQueued);
  return t;
}

}  // namespace

void dispatchAction(const watcher::Action& a, const DispatchTarget& target) {
  const std::string folder = folderOf(target.folders(), a.Path);
  if (folder.empty()) return;
  // Asked only by the kinds that index; an unset callback means false.
  auto no_vlm = [&] { return target.no_vlm ? target.no_vlm(folder) : false; };
  if (a.Kind == "index") {
    target.submit(MakeTask("file", folder, a.Path, no_vlm()));
    log::Printf("📥 新文件待索引: %s", path::Base(a.Path));
  } else if (a.Kind == "remove") {
    target.submit(MakeTask("remove", folder, a.Path, false));
    log::Printf("📤 文件已移除，待清理索引与关联任务: %s", path::Base(a.Path));
  } else if (a.Kind == "rescan") {
    target.submit(MakeTask("rescan", folder, "", no_vlm()));
    log::Printf("🔄 周期性重新扫描: %s", folder);
  } else if (a.Kind == "index_dir") {
    // The task names the registered folder with no path, so "/lib/new" queues a pass over all of
    // "/lib".
    target.submit(MakeTask("folder", folder, "", no_vlm()));
    log::Printf("📥 新增子目录，提交目录索引: %s", a.Path);
  } else if (a.Kind == "remove_dir") {
    target.submit(MakeTask("remove_dir", folder, a.Path, false));
    target.submit(MakeTask("rescan", folder, "", no_vlm()));
    log::Printf("📤 目录已移除，待清理索引与关联任务: %s", a.Path);
  }
}

void dispatchWatchActions(watcher::ActionQueue& queue, const DispatchTarget& target, std::stop_token stop) {
  while (std::optional<watcher::Action> a = queue.Pop(stop)) dispatchAction(*a, target);
}

WatchDispatcher::WatchDispatcher(watcher::ActionQueue& queue, DispatchTarget target)
    : target_(std::move(target)),
      thread_([&queue, this](std::stop_token stop) { dispatchWatchActions(queue, target_, stop); }) {}

// The joinable test makes a second call harmless, and the destructor then finds nothing left to
// join.
void WatchDispatcher::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tavik::app
