// The built-in catalogue of CLIP models and where an installed model lives.
// A row says how its model is obtained: file by file from fallback sources,
// with the engine's manifest written from the row (layout "files"), or as
// one tar.gz archive (any other layout).
//
//   for (const Model& m : List()) ...
//   if (auto m = Lookup("chinese-clip-vit-b-16")) {
//     auto r = ValidateFiles(ModelDir("", m->id), m->RequiredFiles());   // install.h
//   }
//
// The catalogue is fixed when the program is built and only read: every
// function hands out copies and is thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/record.h"

namespace tavik::clipmodels {

// One file of a files-layout model: its name in the model directory (a
// single path element) and the addresses to try, in order.
struct FileSource {
  std::string name = {};
  std::vector<std::string> sources = {};
  bool operator==(const FileSource&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileSource, (), (name, sources))

struct Model {
  std::string id = {};    // also the model directory's name
  std::string name = {};  // display name
  std::string description = {};
  int dim = 0;       // vector dimension
  int64_t size = 0;  // download size in bytes, for display
  std::vector<std::string> languages = {};
  std::string source = {};                      // the model's page on the public model hub, never fetched
  std::string layout = {};                      // "files"; anything else: one archive
  std::vector<std::string> sources = {};        // archive addresses (archive layout)
  std::vector<FileSource> files = {};           // files layout
  std::string manifest = {};                    // written unchanged as "config.json" (files layout)
  std::vector<std::string> package_files = {};  // what a complete directory holds, when given
  std::string unavailable_reason = {};          // set: cannot be installed

  // The files a complete model directory holds: `package_files` when given;
  // else for layout "files" the names of `files` and "config.json" when
  // there is a manifest and no file has that name; else the split layout's
  // "config.json", "tokenizer.json", "vision.onnx", "text.onnx".
  [[nodiscard]] std::vector<std::string> RequiredFiles() const;

  bool operator==(const Model&) const = default;
};
BOOST_DESCRIBE_STRUCT(Model, (),
                      (id, name, description, dim, size, languages, source, layout, sources, files, manifest,
                       package_files, unavailable_reason))
inline json::FieldTable JsonFields(const Model*) {
  return {{"description", {.omit_empty = true}},
          {"size", {.omit_empty = true}},
          {"source", {.omit_empty = true}},
          {"layout", {.omit_empty = true}},
          {"sources", {.omit_empty = true}},
          {"files", {.omit_empty = true}},
          {"manifest", {.omit_empty = true}},
          {"package_files", {.omit_empty = true}},
          {"unavailable_reason", {.omit_empty = true}}};
}

// Every row, in catalogue order.
[[nodiscard]] std::vector<Model> List();

// The row whose id equals `id` exactly.
[[nodiscard]] std::optional<Model> Lookup(std::string_view id);

// DefaultDataDir()/models/clip.
[[nodiscard]] std::string DefaultCacheDir();
// `dir`, or DefaultCacheDir() when it is empty.
[[nodiscard]] std::string ResolveCacheDir(std::string_view dir);
// ResolveCacheDir(root) joined with `id`.
[[nodiscard]] std::string ModelDir(std::string_view root, std::string_view id);

namespace internal {

// Each ends with "/".
inline constexpr std::string_view kHubBase = "https://huggingface.co/";
inline constexpr std::string_view kMirrorBase = "https://hf-mirror.com/";
// The build's release of CLIP model archives (TAVIK_CLIP_MODEL_BASE, ending
// with "/"); empty when the build names none.
extern const std::string_view kReleaseBase;

// The built-in rows with their files fetched from `hub` and then `mirror`
// (each ending with "/"); List() is CatalogFrom(kHubBase, kMirrorBase).
[[nodiscard]] std::vector<Model> CatalogFrom(std::string_view hub, std::string_view mirror);

// `base` followed by `id` and ".tar.gz"; empty when `base` is.
[[nodiscard]] std::string ArchiveURL(std::string_view id, std::string_view base = kReleaseBase);

}  // namespace internal
}  // namespace tavik::clipmodels
