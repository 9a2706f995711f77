// Helpers for this component's tests: results that must succeed, a folder
// with a real catalogue, and a watcher that records what it is asked.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "config/paths.h"
#include "db/db.h"
#include "platform/http/testing/recorder.h"
#include "server/core/watch_controller.h"
#include "tests/support/must.h"
#include "tests/support/programs.h"
#include "vstore/engine.h"

namespace tavik::server::testing {

using testsupport::Must;

inline std::string VideoID(uint64_t n) { return Sprintf("%064x", n); }

inline db::Video VideoAt(const std::string& id, const std::string& file) {
  db::Video v;
  v.ID = id;
  v.Filepath = file;
  v.Filename = file.substr(file.rfind('/') + 1);
  v.SizeBytes = 100;
  v.Mtime = 1700000000;
  return v;
}

// A folder under a fresh temporary directory whose catalogue already holds
// the videos `ids` and records `engine` as its vector engine. `path` is the
// canonical form.
class VideoFolder {
 public:
  explicit VideoFolder(const std::vector<uint64_t>& ids = {}, std::string_view engine = vstore::kEngineBlob)
      : path_(config::ResolvePath(dir_.path())) {
    auto catalogue = Must(db::DB::Open(db::IndexDBPath(path_)));
    Must(vstore::SetStoredEngine(*catalogue, engine));
    for (uint64_t n : ids) Must(catalogue->UpsertVideo(VideoAt(VideoID(n), Sprintf("%s/%d.mp4", path_, n))));
    Must(catalogue->Close());
  }

  const std::string& Path() const { return path_; }
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  testsupport::TempDir dir_;
  std::string path_;
};

// Records every call as "add <path>", "remove <path>" or "refresh <path>"
// and answers with the error set for that kind, if any.
class RecordingWatcher final : public WatchController {
 public:
  Result<void> AddFolder(std::string_view path) override { return Record("add", path, add_error); }
  Result<void> RemoveFolder(std::string_view path) override { return Record("remove", path, remove_error); }
  Result<void> RefreshFolder(std::string_view path) override { return Record("refresh", path, std::nullopt); }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::optional<Error> add_error;
  std::optional<Error> remove_error;

 private:
  Result<void> Record(std::string_view kind, std::string_view path, const std::optional<Error>& error) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::string(kind) + " " + std::string(path));
    if (error) return Fail(*error);
    return {};
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Makes `dir` the working directory until it goes.
class WorkingDir {
 public:
  explicit WorkingDir(const std::string& dir) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) throw std::runtime_error("getcwd");
    old_ = buf;
    if (::chdir(dir.c_str()) != 0) throw std::runtime_error("chdir " + dir);
  }
  ~WorkingDir() { (void)!::chdir(old_.c_str()); }
  WorkingDir(const WorkingDir&) = delete;
  WorkingDir& operator=(const WorkingDir&) = delete;

 private:
  std::string old_;
};

using http::testing::Recorder;

}  // namespace tavik::server::testing
