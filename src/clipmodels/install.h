// Checking and installing a catalogue CLIP model.
//
//   const Model m = *Lookup("chinese-clip-vit-b-16");
//   if (auto r = ValidateFiles(ModelDir(root, m.id), m.RequiredFiles()); !r) {
//     r = Install(root, m, [](const Progress& p) { show(p.state, p.downloaded, p.total); }, ctx);
//   }
//
// Install works in a staging directory beside the model directory
// (".clip-install-" and a random suffix), checks the staged directory named
// after the model id with ValidateFiles and the row's RequiredFiles, and
// publishes it with one rename that never replaces anything. An existing
// model directory is kept when complete and refused when not
// ("模型目录已存在但内容不完整：%s（%v）；确认无需保留后删除该目录再重试"); it is never
// changed.
//
// Files layout: each file from its sources in turn (a failed source's partial
// file is removed before the next), the progress record set back to
// "downloading" with no bytes before every attempt; when every source of a
// file fails, "文件 %s 全部下载源失败: %w" with the last source's error; then the
// row's manifest is written as "config.json". Archive layout: the addresses of
// TAVIK_CLIP_SOURCES (comma-separated, read at every installation), else the
// row's sources, else the build's release archive of the id (none when the
// build names no TAVIK_CLIP_MODEL_BASE: then kNoArchiveSource, before anything
// is reported or created); "全部下载源失败：%s" lists
// every address with its error; the archive is unpacked as the text
// installer's is. Download rules: https and http addresses without user
// information, redirects to https only, at most ten requests, at most 8 GiB
// a download, 45 minutes in all.
//
// Only the catalogue row is installed: of the caller's record only the id is
// used, and every file name is checked to be a single path element before it
// is joined to a directory.
//
// Runs on the caller's thread, callbacks included; takes no lock. Of two
// installations of one model at once the second to finish fails with
// "安装期间目标目录已出现，不覆盖".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "clipmodels/catalog.h"
#include "modelinstall/limits.h"
#include "modelinstall/progress.h"

namespace tavik::http {
class Downloader;
}  // namespace tavik::http

namespace tavik::clipmodels {

using Progress = modelinstall::Progress;
using ProgressFn = modelinstall::ProgressFn;

// Whether `dir` holds each of `names`, in order: a name that is not a single
// path element fails with "不安全的模型文件名 %q"; then, looked up following
// symbolic links, it must exist ("缺少 %s") and be a non-empty regular file
// ("%s 不是非空常规文件"). The first failure is returned.
[[nodiscard]] Result<void> ValidateFiles(const std::string& dir, const std::vector<std::string>& names);

// Installs the catalogue row of `model.id` at ModelDir(root, id). An id the
// catalogue does not hold fails with "未知 CLIP 模型 %q", a row that cannot be
// installed with "模型 %s 不可用: %s"; neither reports anything.
[[nodiscard]] Result<void> Install(const std::string& root, const Model& model, const ProgressFn& progress,
                                   const Context& ctx);

// The failure of an archive row with no address to fetch it from; "%s" is the id.
inline constexpr std::string_view kNoArchiveSource =
    "CLIP 模型 %s 没有下载源：本构建未配置模型压缩包地址，请设置环境变量 TAVIK_CLIP_SOURCES 为压缩包下载地址（多个以逗号分隔）";

namespace internal {

// What tests point elsewhere.
struct InstallOptions {
  std::optional<std::vector<Model>> catalog = {};  // unset: List()
  std::string archive_base = std::string(kReleaseBase);
  std::function<Environment()> environment = Environment::Process;
  const http::Downloader* downloader = nullptr;  // unset: the process's own
  modelinstall::Limits limits = {};
};

// The archive addresses of `model`: the trimmed, non-empty comma-separated
// pieces of TAVIK_CLIP_SOURCES when there are any, else its sources, else
// ArchiveURL(id, archive_base); none when that base is empty.
[[nodiscard]] std::vector<std::string> ResolveSources(const Model& model, const Environment& env,
                                                      std::string_view archive_base = kReleaseBase);

[[nodiscard]] Result<void> InstallWith(const std::string& root, const Model& model,
                                       const ProgressFn& progress, const InstallOptions& options,
                                       const Context& ctx);

}  // namespace internal
}  // namespace tavik::clipmodels
