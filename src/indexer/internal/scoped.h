// Small scope helpers of the pipeline.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/file.h"
#include "base/path.h"

namespace tavik::indexer::internal {

// Runs `fn` when the scope ends, however it ends.
template <typename Fn>
class ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Fn fn_;
};

// A directory `parent`/<prefix><random> made for one stage and removed with
// everything in it when the stage ends.
class StageDir {
 public:
  StageDir() = default;
  ~StageDir() {
    if (!path_.empty()) (void)RemoveAll(path_);
  }
  StageDir(const StageDir&) = delete;
  StageDir& operator=(const StageDir&) = delete;

  [[nodiscard]] Result<void> Create(std::string_view parent, std::string_view prefix) {
    std::string tmpl = path::Join(parent, std::string(prefix) + "XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::FromErrno("mkdtemp", tmpl, errno));
    path_ = std::move(tmpl);
    return {};
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tavik::indexer::internal
