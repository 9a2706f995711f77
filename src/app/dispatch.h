// Watcher actions turned into tasks of the service's task runner.
//
//   WatchDispatcher d(watcher->Actions(), {.folders = [&] { return srv->GetFolders().List(); },
//                                          .submit = [&](server::Task t) { srv->tasks().submit(std::move(t)); },
//                                          .no_vlm = [&](const std::string& f) { return mirror.folderNoVLM(f); }});
//   ...                                        // d's destructor stops and joins it, before the Server goes
//
// The dispatcher is the only reader of the action queue; actions are handled
// one at a time in queue order, so a "remove_dir" task always precedes its
// "rescan". An action outside every registered folder (a folder detached a
// moment ago) is dropped without a word.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/tasks/task.h"
#include "watcher/action_queue.h"

namespace tavik::app {

// The registered folder that holds `path` (made absolute against the working
// directory and cleaned, links not resolved): equal to it or below it with a
// "/" between; the longest, the first of equal length; "" when none.
std::string folderOf(const std::vector<std::string>& folders, std::string_view path);

struct DispatchTarget {
  std::function<std::vector<std::string>()> folders;  // a fresh copy per action
  std::function<void(server::Task task)> submit;
  std::function<bool(const std::string& folder)> no_vlm;
};

// Submits the tasks of one action and logs its line.
void dispatchAction(const watcher::Action& a, const DispatchTarget& target);

// Reads the queue until `stop`.
void dispatchWatchActions(watcher::ActionQueue& queue, const DispatchTarget& target, std::stop_token stop);

// dispatchWatchActions on a thread of its own; stopped and joined when the
// object goes. `queue` and what `target` reaches must outlive it.
class WatchDispatcher {
 public:
  WatchDispatcher(watcher::ActionQueue& queue, DispatchTarget target);
  void Stop();

 private:
  DispatchTarget target_;
  std::jthread thread_;  // last: joined before the target goes
};

}  // namespace tavik::app
