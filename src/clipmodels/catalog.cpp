/*
 * Holds the built-in CLIP model row and works out where models are stored and fetched from.
 * CatalogFrom builds the rows from two base addresses; List keeps one set built from the standard
 * bases and hands out copies, which Lookup searches. The directory helpers build on each other, so
 * an empty root leads to the default cache directory.
 */
#include "clipmodels/catalog.h"

#include <algorithm>

#include "base/path.h"
#include "config/paths.h"

namespace tavik::clipmodels {
namespace {

constexpr std::string_view kRepo = "Xenova/chinese-clip-vit-base-patch16";

// The CLIP engine's manifest of the built-in model, byte for byte as it is
// written: one key a line, arrays on one line, no line end after the brace.
constexpr std::string_view kChineseClipManifest = R"({
  "mode": "unified",
  "dim": 512,
  "image_size": 224,
  "mean": [0.48145466, 0.4578275, 0.40821073],
  "std": [0.26862954, 0.26130258, 0.27577711],
  "max_text_tokens": 52,
  "file": "model_quantized.onnx",
  "image_inputs": ["pixel_values"],
  "text_inputs": ["input_ids", "attention_mask"],
  "image_output": "image_embeds",
  "text_output": "text_embeds",
  "dummy_text": "图片"
})";

// Nothing is inserted between `base` and the repository name, so `base` must bring its own final
// slash.
std::string RepoFile(std::string_view base, std::string_view path) {
  return std::string(base) + std::string(kRepo) + "/resolve/main/" + std::string(path);
}

}  // namespace

// For the built-in row the first line decides. Without its `package_files` the result would be
// model_quantized.onnx, tokenizer.json and then config.json, the last added because of the
// manifest.
std::vector<std::string> Model::RequiredFiles() const {
  if (!package_files.empty()) return package_files;
  if (layout != "files") return {"config.json", "tokenizer.json", "vision.onnx", "text.onnx"};
  std::vector<std::string> out;
  for (const FileSource& f : files) out.push_back(f.name);
  if (!manifest.empty() && std::find(out.begin(), out.end(), "config.json") == out.end()) {
    out.push_back("config.json");
  }
  return out;
}

std::vector<Model> List() {
  // Built once, on the first call, and never deleted, so it stays valid even for code running
  // during program exit.
  static const auto* rows =
      new std::vector<Model>(internal::CatalogFrom(internal::kHubBase, internal::kMirrorBase));
  return *rows;
}

std::optional<Model> Lookup(std::string_view id) {
  for (Model& m : List()) {
    // Moving is fine because `m` belongs to the temporary copy from List(), not to the stored
    // rows.
    if (m.id == id) return std::move(m);
  }
  return std::nullopt;
}

std::string DefaultCacheDir() { return path::Join({config::DefaultDataDir(), "models", "clip"}); }

std::string ResolveCacheDir(std::string_view dir) {
  return dir.empty() ? DefaultCacheDir() : std::string(dir);
}

std::string ModelDir(std::string_view root, std::string_view id) {
  return path::Join(ResolveCacheDir(root), id);
}

namespace internal {

std::vector<Model> CatalogFrom(std::string_view hub, std::string_view mirror) {
  // The order matters: the hub address comes first and the mirror second.
  auto both = [&](std::string_view file) {
    return std::vector<std::string>{RepoFile(hub, file), RepoFile(mirror, file)};
  };
  // The local name drops the "onnx/" folder and must equal "file" in the manifest. `dim` repeats
  // the manifest's 512, so change both together. `source` uses kHubBase whatever `hub` is.
  return {Model{
      .id = "chinese-clip-vit-b-16",
      .name = "Chinese-CLIP ViT-B/16（中文，int8）",
      .description = "把画面与文字放进同一套可比较的向量，中文优化、英文可用；支撑以图搜图与画面匹配。"
                     "压缩版模型，CPU 即可快速运行、体积小",
      .dim = 512,
      .size = 191282217,
      .languages = {"zh", "en"},
      .source = std::string(kHubBase) + std::string(kRepo),
      .layout = "files",
      .files = {{"model_quantized.onnx", both("onnx/model_quantized.onnx")},
                {"tokenizer.json", both("tokenizer.json")}},
      .manifest = std::string(kChineseClipManifest),
      .package_files = {"config.json", "tokenizer.json", "model_quantized.onnx"},
  }};
}

#ifndef TAVIK_CLIP_MODEL_BASE
#define TAVIK_CLIP_MODEL_BASE ""
#endif
const std::string_view kReleaseBase = TAVIK_CLIP_MODEL_BASE;

std::string ArchiveURL(std::string_view id, std::string_view base) {
  // Without this, an empty base would yield a bare file name that looks like an address.
  if (base.empty()) return "";
  return std::string(base) + std::string(id) + ".tar.gz";
}

}  // namespace internal
}  // namespace tavik::clipmodels
