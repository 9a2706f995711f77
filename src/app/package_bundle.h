// The offline asset bundle of the package command: the tools and models a
// distribution ships in its "bundled" folder, staged with their manifest
// "bundle.json". Downloads pass through a cache directory that persists
// between runs, so an interrupted run downloads again only what it lacked.
//
//   auto staged = AssembleBundledWith("windows", "amd64", work, printf, fetchers);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "doctor/bundle.h"
#include "doctor/download.h"

namespace tavik::app {

// One progress line per call, through the caller's printer.
using BundlePrintf = doctor::Logf;

// How the plans obtain their content; tests pass their own.
struct BundleFetchers {
  // One file: a reusable local copy or a cached download; its local path.
  std::function<Result<std::string>(const Context&, const std::string& url, const std::string& name,
                                    int64_t declared_size)>
      fetch;
  std::function<Result<void>(const Context&, const std::string& dest)> ffmpeg;  // <dest>/bin
  std::function<Result<void>(const Context&, const std::string& dest)> sherpa;  // bin/ and lib/
  std::function<Result<void>(const Context&, const std::string& dest)> ort;     // library and VERSION
  std::function<Result<void>(const Context&, const std::string& dest)> asr;     // the model's files
};

struct BundleAssetPlan {
  doctor::BundleItem item;  // without its files
  std::function<Result<void>(const std::string& staging)> prepare;
};

inline constexpr std::string_view kBundleASRModel = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09";
inline constexpr std::string_view kBundleMultimodalModel = "embeddinggemma-2";

[[nodiscard]] Result<std::vector<BundleAssetPlan>> BundleAssetPlans(std::string_view goos, std::string_view goarch,
                                                                    const BundleFetchers& f);

// Stages every plan into <work>/bundled and writes its bundle.json there;
// returns that folder. What was staged before a failure stays in `work`.
[[nodiscard]] Result<std::string> AssembleBundledWith(std::string_view goos, std::string_view goarch,
                                                      const std::string& work, const BundlePrintf& printf,
                                                      const BundleFetchers& f);

// A download kept at `cache_path`: reused when present with the declared
// size (any size when none is declared), else fetched through a ".part"
// file that reaches the cache path only when complete.
[[nodiscard]] Result<std::string> FetchBundleCache(const Context& ctx, const std::string& url,
                                                   const std::string& cache_path, int64_t declared_size,
                                                   const BundlePrintf& printf);

// The last element of the address's path; a 16-digit hash of the address
// when that is empty.
[[nodiscard]] std::string BundleCacheName(std::string_view url);

// The item with every regular file under <staging>/<rel>, in walk order.
[[nodiscard]] Result<doctor::BundleItem> BundleItemFromStage(const std::string& staging, doctor::BundleItem item);

// Fetchers for a target platform: the packaging machine's own ~/.tavik is
// reused where it can be (tools only when the target is this host), the
// rest downloaded through `cache` ("" downloads the tools straight into
// the staging folder).
[[nodiscard]] BundleFetchers RealBundleFetchers(std::string_view goos, std::string_view goarch,
                                                const std::string& cache, const BundlePrintf& printf);
[[nodiscard]] Result<std::string> AssembleBundled(std::string_view goos, std::string_view goarch,
                                                  const std::string& cache, const std::string& work,
                                                  const BundlePrintf& printf);

[[nodiscard]] Result<std::string> FileSHA256(const std::string& path);
[[nodiscard]] Result<void> CopyFileLocal(const std::string& src, const std::string& dst, bool exec);
[[nodiscard]] std::string HumanBytes(int64_t n);

}  // namespace tavik::app
