// Installing the multimodal model into its model directory.
//
//   auto r = Install(cfg.MultimodalModelDir, *Lookup(""), [](const Progress& p) {
//     show(p.state, p.downloaded, p.total);
//   }, ctx);
//
// The model directory is a path of its own, not a root plus an id. When it
// already passes ValidateModel, Install reports "ready" and downloads
// nothing. Otherwise each file of the catalogue row is fetched from its
// sources in turn (TAVIK_MULTIMODAL_SOURCES, read for every file, may replace
// them) into a staging directory beside the model directory
// (".multimodal-install-" and a random suffix), a failed source's partial
// file removed before the next; when every source of a file fails,
// "文件 %s 全部下载源失败: %w" with the last one's error. The staged files are
// checked ("模型文件校验失败: %w") and the staging directory, marked with
// kInstallMarker, becomes the model directory (owner-only, 0700).
//
// What was at the model directory is replaced only when it is ours: a
// directory that carries kInstallMarker or holds nothing but the model's
// files (no directories among them). It is moved to "<dir>.prev", the new
// copy renamed into place, and the old copy put back when that fails
// ("发布多模态模型目录: %w") or deleted when it succeeds. A "<dir>.prev" left by
// an interrupted installation is deleted first, again only when it is ours.
// Anything else at either path — a folder of the user's, a file, a link —
// is refused before any download with an error naming it, and left as it was.
//
// Download rules: https and http addresses without user information,
// redirects to https or http, at most ten requests, at most 8 GiB a file, 45
// minutes in all. Progress starts with `total` at the model's size; each
// report's `downloaded` is the expected sizes of the files fetched so far
// plus the bytes of the current one; then "validating" and exactly one of
// "ready", "error", "cancelled".
//
// Only the catalogue row is installed: of the caller's record only the id is
// used. Runs on the caller's thread, callbacks included. Installations into
// one directory each work in their own staging directory and publish one
// after the other (the parent directory is locked meanwhile), so the last
// to finish wins.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "modelinstall/limits.h"
#include "modelinstall/progress.h"
#include "multimodal/model_catalog.h"

namespace tavik::http {
class Downloader;
}  // namespace tavik::http

namespace tavik::multimodal {

using Progress = modelinstall::Progress;
using ProgressFn = modelinstall::ProgressFn;

// The file every model directory we publish carries, so a later installation
// knows it may replace that directory.
inline constexpr std::string_view kInstallMarker = ".tavik-multimodal-model";

// Installs the catalogue row of `model.id` (empty: the default model) into
// `model_dir`, or the default directory (the data directory's
// models/multimodal/embeddinggemma-2) when that is empty. An id the catalogue
// does not hold fails with "未知多模态模型 %q", a row that cannot be installed
// with "模型 %s 不可用: %s"; neither reports anything.
[[nodiscard]] Result<void> Install(const std::string& model_dir, const Model& model,
                                   const ProgressFn& progress, const Context& ctx);

namespace internal {

// What tests point elsewhere.
struct InstallOptions {
  std::optional<std::vector<Model>> catalog = {};  // unset: List()
  std::function<Environment()> environment = Environment::Process;
  const http::Downloader* downloader = nullptr;  // unset: the process's own
  modelinstall::Limits limits = {};
};

[[nodiscard]] Result<void> InstallWith(const std::string& model_dir, const Model& model,
                                       const ProgressFn& progress, const InstallOptions& options,
                                       const Context& ctx);

// Fails, naming `path`, unless what is there may be replaced by `row`'s
// installer: nothing, or a directory that carries kInstallMarker or holds
// only `row`'s file names as non-directories. `what` says whether `path` is
// the model directory or its ".prev" in the message.
enum class Slot { kModelDir, kPrevious };
[[nodiscard]] Result<void> CheckReplaceable(const std::string& path, const Model& row, Slot what);

// Publication: the ".prev" swap described above, with `staged` renamed to
// `target`.
[[nodiscard]] Result<void> PublishSwap(const std::string& staged, const std::string& target,
                                       const Model& row);

}  // namespace internal
}  // namespace tavik::multimodal
