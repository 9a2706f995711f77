// Checking and installing a catalogue text-embedding model.
//
//   if (auto r = Validate(ModelDir(root, id)); !r) ...     // "缺少 vocab.txt"
//   auto r = Install(root, *Lookup(id), [](const Progress& p) {
//     show(p.state, p.downloaded, p.total);
//   }, ctx);
//
// Install downloads the model's FastEmbed archive into a staging directory
// beside the model directory (".embed-install-" and a random suffix),
// unpacks it there, checks the directory named after the model id inside it
// with Validate and publishes it with one rename that never replaces
// anything. An existing model directory is kept when complete and refused
// when not ("模型目录已存在但内容不完整：%s（%v）；确认无需保留后删除该目录再重试");
// it is never changed. Downloads follow https and http addresses without
// user information, redirects to https only, at most ten requests a chain,
// at most 8 GiB; the whole installation ends after 45 minutes. Progress:
// "downloading" (bytes of the archive and its declared length), "extracting",
// "validating", then exactly one of "ready", "error" or "cancelled".
//
// Runs on the caller's thread, callbacks included; takes no lock. Of two
// installations of one model at once, the second to finish fails with
// "安装期间目标目录已出现，不覆盖" and leaves the first one's model in place.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "embedmodels/catalog.h"
#include "modelinstall/limits.h"
#include "modelinstall/progress.h"

namespace tavik::http {
class Downloader;
}  // namespace tavik::http

namespace tavik::embedmodels {

using Progress = modelinstall::Progress;
using ProgressFn = modelinstall::ProgressFn;

// The files a complete model directory holds, in the order they are checked.
// The engine loads "vocab.txt" besides the archive's usual five.
inline constexpr std::string_view kModelFiles[] = {
    "model_optimized.onnx", "tokenizer.json", "config.json", "tokenizer_config.json",
    "special_tokens_map.json", "vocab.txt",
};

// Whether `dir` holds a complete model: each of kModelFiles, looked up
// following symbolic links, must exist ("缺少 %s") and be a non-empty regular
// file ("%s 不是非空常规文件"). The first failure is returned.
[[nodiscard]] Result<void> Validate(const std::string& dir);

// Installs the catalogue row of `model.id` at ModelDir(cache_root, id); of
// `model` only the id is used. An id that List does not hold fails with
// "未知的语义搜索模型 %q" and reports nothing.
[[nodiscard]] Result<void> Install(const std::string& cache_root, const Model& model,
                                   const ProgressFn& progress, const Context& ctx);

namespace internal {

// What tests point elsewhere.
struct InstallOptions {
  std::string archive_base = std::string(kArchiveBase);
  const http::Downloader* downloader = nullptr;  // unset: the process's own
  modelinstall::Limits limits = {};
};

[[nodiscard]] Result<void> InstallWith(const std::string& cache_root, const Model& model,
                                       const ProgressFn& progress, const InstallOptions& options,
                                       const Context& ctx);

}  // namespace internal
}  // namespace tavik::embedmodels
