// The folder list with each catalogue's statistics, folder addition and
// removal, and rescans.
#include "server/admin/folders_api.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "httpx/httpx.h"
#include "platform/http/status.h"
#include "server/tasks/task_view.h"

namespace tavik::server {

namespace {

constexpr std::string_view kBadMethod = "不支持的请求方式";

// The defaults double as the answer for a folder whose statistics are unavailable: zero counts
// with a null by_status, which sets it apart from a catalogue that was read and found empty.
struct FolderStatsView {  // folderStatsView
  int64_t total = 0;
  std::optional<std::map<std::string, int64_t>> by_status;  // null without statistics
  int64_t done = 0;
  int64_t failed = 0;
  int64_t segments = 0;
  int64_t shots = 0;
  int64_t embeddings = 0;
};
BOOST_DESCRIBE_STRUCT(FolderStatsView, (), (total, by_status, done, failed, segments, shots, embeddings))

struct FolderView {  // folderView
  // The error key appears only when it has text, whereas active_tasks is always present and null
  // when there is nothing to show.
  std::string path;
  bool no_vlm = false;
  FolderStatsView stats;
  std::optional<std::vector<TaskView>> active_tasks;  // null when none
  std::string error;  // why the folder has no catalogue now; left out when it has
};
BOOST_DESCRIBE_STRUCT(FolderView, (), (path, no_vlm, stats, active_tasks, error))
inline json::FieldTable JsonFields(const FolderView*) { return {{"error", {.omit_empty = true}}}; }

struct FolderListReply {
  std::vector<FolderView> folders;
};
BOOST_DESCRIBE_STRUCT(FolderListReply, (), (folders))

struct FolderAddBody {
  // Read by both Add and Rescan. A blank path is refused by the first but means every folder to
  // the second.
  std::string path;
  bool no_vlm = false;
};
BOOST_DESCRIBE_STRUCT(FolderAddBody, (), (path, no_vlm))

struct FolderAddReply {
  std::string path;
  std::string task_id;
  std::string state;
};
BOOST_DESCRIBE_STRUCT(FolderAddReply, (), (path, task_id, state))

struct FolderRemoveBody {
  std::string path;
  bool remove_index = false;
};
BOOST_DESCRIBE_STRUCT(FolderRemoveBody, (), (path, remove_index))

struct FolderRemoveReply {
  bool removed = false;
  std::string path;
};
BOOST_DESCRIBE_STRUCT(FolderRemoveReply, (), (removed, path))

struct RescanOneReply {
  std::string path;
  std::string task_id;
};
BOOST_DESCRIBE_STRUCT(RescanOneReply, (), (path, task_id))

struct RescanAllReply {
  int64_t submitted = 0;
};
BOOST_DESCRIBE_STRUCT(RescanAllReply, (), (submitted))

int64_t CountOf(const std::map<std::string, int64_t>& m, const std::string& key) {
  // A status that no video has is missing from the map and counts as 0; find also works on the
  // const map, where operator[] would not.
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

void FoldersAPI::Folders(http::ResponseWriter& w, http::Request& r) {
  if (r.method() == "GET") {
    List(w, r);
  } else if (r.method() == "POST") {
    Add(w, r);
  } else if (r.method() == "DELETE") {
    Remove(w, r);
  } else {
    http::WriteError(w, kBadMethod, http::kStatusMethodNotAllowed);
  }
}

void FoldersAPI::List(http::ResponseWriter& w, http::Request&) {
  // Taken once per request, so every folder's embeddings are counted for the same model even if
  // the settings change midway.
  const config::Config snap = settings_.Snapshot();
  // Tasks are also gathered once, before the loop, and each folder's share is moved out of this
  // local map.
  std::map<std::string, std::vector<TaskView>> active = tasks_.ActiveViewsByFolder();
  FolderListReply out;
  for (const std::string& folder : folders_.List()) {
    FolderView view;
    view.path = folder;
    view.no_vlm = folders_.NoVLM(folder);
    // The file now at the folder's path, or why there is none. Only the
    // lookup holds the lock: the statistics run on the catalogue's own
    // connections, so a folder removed meanwhile just shows zeros.
    std::shared_ptr<db::DB> catalogue;
    if (Result<std::shared_ptr<db::DB>> current = folders_.Current(folder); current) {
      catalogue = std::move(*current);
    } else {
      view.error = current.error().message();
    }
    if (catalogue) {
      // When the statistics fail the folder is still listed, with the default zeros and null
      // by_status.
      if (Result<db::FolderStats> stats = catalogue->Stats(snap.EmbedModel); stats) {
        view.stats.total = stats->TotalVideos();
        view.stats.done = CountOf(stats->Videos, "done");
        view.stats.failed = CountOf(stats->Videos, "failed");
        view.stats.segments = stats->Segments;
        view.stats.shots = stats->Shots;
        view.stats.embeddings = stats->Embeddings;
        // Moved last, because the total and the done and failed counts above still read this map.
        view.stats.by_status = std::move(stats->Videos);
      }
    }
    // An empty task list is treated like a missing one, so the field stays null rather than
    // becoming an empty array.
    if (auto it = active.find(folder); it != active.end() && !it->second.empty()) {
      view.active_tasks = std::move(it->second);
    }
    out.folders.push_back(std::move(view));
  }
  httpx::WriteJSON(w, out);
}

void FoldersAPI::Add(http::ResponseWriter& w, http::Request& r) {
  FolderAddBody body;
  // On false the handler returns at once and writes nothing more to the response.
  if (!httpx::ReadJSON(w, r, body)) return;
  if (strings::TrimSpace(body.path).empty()) {
    http::WriteError(w, "path 不能为空", http::kStatusBadRequest);
    return;
  }
  // The path is checked for blankness but passed on as sent. From here on the path that Add
  // returns is used, both for the task and in the reply, so it may differ from the request's.
  Result<std::string> added = folders_.Add(body.path, body.no_vlm);
  if (!added) {
    http::WriteError(w, added.error().message(), http::kStatusBadRequest);
    return;
  }
  // Submitted only after the folder was added, so a refused path never starts a task.
  TaskSnapshot task = tasks_.SubmitFolderManual(*added, body.no_vlm);
  httpx::WriteJSON(w, FolderAddReply{.path = *added, .task_id = task.ID, .state = task.State});
}

void FoldersAPI::Remove(http::ResponseWriter& w, http::Request& r) {
  FolderRemoveBody body;
  if (!httpx::ReadJSON(w, r, body)) return;
  // Failure and absence are reported separately: an error answers 500, while a folder that was not
  // found gives a normal reply with removed false. The path is echoed as the client sent it.
  Detached detached = folders_.Detach(body.path, body.remove_index);
  if (detached.error) {
    http::WriteError(w, detached.error->message(), http::kStatusInternalServerError);
    return;
  }
  httpx::WriteJSON(w, FolderRemoveReply{.removed = detached.found, .path = body.path});
}

void FoldersAPI::Rescan(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "POST") {
    http::WriteError(w, kBadMethod, http::kStatusMethodNotAllowed);
    return;
  }
  FolderAddBody body;
  if (!httpx::ReadJSON(w, r, body)) return;
  // With a path, one folder is rescanned and its task id returned; with a blank one, every listed
  // folder is, and only a count comes back.
  if (!strings::TrimSpace(body.path).empty()) {
    Attached attached = folders_.Attach(body.path);
    if (attached.error) {
      http::WriteError(w, attached.error->message(), http::kStatusBadRequest);
      return;
    }
    // The request can switch the flag on for this scan but not off: false in the body with true on
    // the folder still gives true.
    const bool no_vlm = body.no_vlm || folders_.NoVLM(attached.folder);
    TaskSnapshot task = tasks_.SubmitRescanManual(attached.folder, no_vlm);
    httpx::WriteJSON(w, RescanOneReply{.path = attached.folder, .task_id = task.ID});
    return;
  }
  // One copy of the list serves both the loop and the count, so three folders report 3 even if
  // another is added meanwhile, and none report 0.
  const std::vector<std::string> folders = folders_.List();
  // Each folder uses its own stored flag here; the one in the body applies only to a single-folder
  // rescan.
  for (const std::string& folder : folders) (void)tasks_.SubmitRescanManual(folder, folders_.NoVLM(folder));
  httpx::WriteJSON(w, RescanAllReply{.submitted = static_cast<int64_t>(folders.size())});
}

}  // namespace tavik::server
