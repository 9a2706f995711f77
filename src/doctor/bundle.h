// The offline asset bundle: a folder "bundled" shipped with a distribution
// (Contents/Resources/bundled in a macOS app, or the folder named by
// TAVIK_BUNDLED_DIR) holding tools and models and a manifest "bundle.json"
// that lists every file with its size and SHA-256. Each item not already in
// place is copied into the data directory, every file verified while it is
// copied, and switched in with one rename.
//
//   if (auto r = doctor::InstallBundledAssets(ctx, logf); !r) log(r.error());
//
// Nothing is downloaded. Per-item failures are gathered and the other items
// still installed; a failed item leaves its previous target in place and no
// staging directory behind. Runs on the caller's thread and takes no lock:
// other installers writing the same targets at the same time are not held
// off.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "doctor/download.h"
#include "doctor/model_catalog.h"

namespace tavik::doctor {

// One file of an item: `path` is "/"-separated inside the item's folder
// (for a "dir" item also inside the target); `sha256` is 64 lowercase
// hexadecimal digits, compared as text.
struct BundleFile {
  std::string path;
  int64_t size = 0;
  std::string sha256;
  bool exec = false;  // installed 0755 instead of 0644

  bool operator==(const BundleFile&) const = default;
};

struct BundleItem {
  std::string id;
  std::string kind;    // "dir" or "file"
  std::string rel;     // the item's folder inside the bundle folder
  std::string target;  // destination relative to the data directory
  std::string model;   // catalogue id for "asr_model" and "multimodal_model"
  std::vector<BundleFile> files;

  bool operator==(const BundleItem&) const = default;
};

// "bundle.json". JSON keys are the member names.
struct BundleManifest {
  int schema = 0;  // must be 1
  std::string tavik_version;
  std::string goos;
  std::string goarch;
  std::vector<BundleItem> items;

  bool operator==(const BundleManifest&) const = default;
};

inline constexpr int kBundleSchema = 1;

// Strict reading: a key the records do not define, at any level, is refused
// ("随包清单 bundle.json 解析失败: %w"); then the schema, at least one item,
// safe paths, the kind and the number of files are checked, each with its
// own message.
[[nodiscard]] Result<BundleManifest> ParseBundleManifest(std::string_view data);

// Keys in declaration order, two-space indentation, as the packaging
// command writes the file.
[[nodiscard]] Result<std::string> MarshalBundleManifest(const BundleManifest& m);

// The bundle folder, or "" when there is none: TAVIK_BUNDLED_DIR (trimmed)
// when set, whatever is there; else <executable dir>/../Resources/bundled.
[[nodiscard]] std::string BundledAssetsDir();

// InstallBundledFrom on BundledAssetsDir(); nothing when there is none.
[[nodiscard]] Result<void> InstallBundledAssets(const Context& ctx, const Logf& logf);

// Installs every item of `bundle_dir`'s manifest that is not ready into
// the data directory, in manifest order. An unreadable or invalid manifest
// fails before any item is touched; item errors ("检查 %s: %w", "安装 %s:
// %w") are joined by line breaks. A cancelled context returns its error at
// once. `multimodal` judges the "multimodal_model" item.
[[nodiscard]] Result<void> InstallBundledFrom(const Context& ctx, const std::string& bundle_dir, const Logf& logf,
                                              const ModelCatalog& multimodal);
[[nodiscard]] Result<void> InstallBundledFrom(const Context& ctx, const std::string& bundle_dir, const Logf& logf);

namespace internal {

// Not empty, no backslash or NUL, not absolute, already clean, not ".." and
// not below "..". "." passes.
[[nodiscard]] bool safeRelPath(std::string_view p);

// The directory holds "bundle.json" as a regular file (links followed).
[[nodiscard]] bool isBundleDir(const std::string& dir);

// The first file named "onnxruntime.dll" or "libonnxruntime*" (not "*.h");
// "" when none.
[[nodiscard]] std::string bundleOrtLibName(const std::vector<BundleFile>& files);

// Whether the item's target under `data_dir` is already in place. Errors:
// "未知模型 %q" for a model id its catalogue does not know.
[[nodiscard]] Result<bool> bundleItemReady(const std::string& data_dir, const BundleItem& item,
                                           const ModelCatalog& multimodal);

// Copies the item's files into a staging directory beside the target,
// verified, then switches it in by rename; the previous content is put
// back when that rename fails.
[[nodiscard]] Result<void> installBundleItem(const Context& ctx, const std::string& bundle_dir,
                                             const std::string& data_dir, const BundleItem& item);

// One file copied and hashed at once; messages name it by `manifest_path`.
[[nodiscard]] Result<void> copyVerified(const std::string& src, const std::string& dst,
                                        std::string_view manifest_path, int64_t size, std::string_view sha256,
                                        bool exec);

// The elapsed time as it is logged: rounded to the millisecond, Go's form
// ("850ms", "1.234s", "2m3.5s").
[[nodiscard]] std::string elapsedText(Duration d);

}  // namespace internal
}  // namespace tavik::doctor
