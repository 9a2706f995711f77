// The task runner's side of plugin task kinds: lookup and execution.
#include <utility>

#include "base/format.h"
#include "server/task_runner.h"

namespace tavik::server {

bool isBuiltinKind(std::string_view kind) {
  return kind == kKindFolder || kind == kKindRescan || kind == kKindFile || kind == kKindRemove ||
         kind == kKindRemoveDir || kind == kKindDescribe;
}

// Returns a copy, so the caller can use the spec after mu_ is released, even if plugin_kinds_
// changes meanwhile.
std::optional<plugin::TaskSpec> TaskRunner::pluginSpec(std::string_view kind) const {
  std::shared_lock lock(mu_);
  auto it = plugin_kinds_.find(std::string(kind));
  if (it == plugin_kinds_.end()) return std::nullopt;
  return it->second;
}

void TaskRunner::runPluginTask(const std::shared_ptr<Task>& task, const std::string& id) {
  (void)id;
  // Copied under the lock so that the plugin, which may run for long, works on its own strings
  // without mu_ held.
  std::string kind, folder, path, target;
  {
    std::shared_lock lock(mu_);
    kind = task->Kind;
    folder = task->Folder;
    path = task->Path;
    target = task->Target;
  }
  std::optional<plugin::TaskSpec> spec = pluginSpec(kind);
  if (!spec || !spec->Runner) {
    finishRun(task, kStateFailed,
              "任务类型 " + kind + " 未注册（对应插件已停用；在 daemon.toml [plugins] 移出 disabled 后重启即可重试）");
    return;
  }
  {
    std::unique_lock lock(mu_);
    // Gives the task an empty report before the plugin starts, replacing whatever it held.
    task->Report = Report{};
  }
  // Captures the shared pointer, so the task lives as long as any copy of this callback.
  plugin::TaskLog log = [this, task](std::string_view line) { appendTaskLog(task, line); };
  // The context comes from cancel_, through which a running plugin can learn of cancellation.
  Result<void> outcome = spec->Runner(cancel_.context(), folder, path, target, log);
  if (outcome) {
    finishRun(task, kStateDone, "");
  } else {
    finishRun(task, kStateFailed, outcome.error().message());
  }
}

}  // namespace tavik::server
