// Tasks of the kinds plugins register: run with the plugin's runner, ended
// like source-generation tasks.
#include <utility>

#include "server/tasks/task_runner.h"

namespace tavik::server {

// Returns a copy made under the shared lock, so the caller can run a possibly long plugin call
// with mu_ released, and the copy outlives a later change to plugin_kinds_.
std::optional<plugin::TaskSpec> TaskRunner::PluginSpec(std::string_view kind) const {
  std::shared_lock lock(mu_);
  auto it = plugin_kinds_.find(std::string(kind));
  if (it == plugin_kinds_.end()) return std::nullopt;
  return it->second;
}

void TaskRunner::RunPluginTask(const std::shared_ptr<Task>& task, const Task& f) {
  std::optional<plugin::TaskSpec> spec = PluginSpec(f.Kind);
  // An unregistered kind and one registered with an empty runner end alike: the task fails before
  // any report is set.
  if (!spec || !spec->Runner) {
    FailTask(task, "任务类型 " + f.Kind + " 未注册（对应插件已停用；在 daemon.toml [plugins] 移出 disabled 后重启即可重试）");
    return;
  }
  SetReport(task, Report{});
  Result<void> outcome = spec->Runner(cancel_.context(), f.Folder, f.Path, f.Target,
                                      [this, task](std::string_view line) { AppendTaskLog(task, line); });
  if (!outcome) {
    FinishTask(task, kStateFailed, outcome.error().message());
    return;
  }
  FinishTask(task, kStateDone, "");
}

}  // namespace tavik::server
