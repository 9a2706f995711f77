// The built-in catalogue of local text-embedding models: BERT-family
// sentence encoders exported to ONNX, published by the FastEmbed project as
// one tar.gz archive per model, and where an installed model lives.
//
//   for (const Model& m : List()) ...                  // the five installable models
//   if (auto m = Lookup("fast-bge-small-zh-v1.5")) dir = ModelDir("", m->id);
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

namespace tavik::embedmodels {

// A published catalogue row, in the form the admin API sends.
struct Model {
  std::string id = {};      // also the model directory's name
  std::string name = {};    // display name
  std::string family = {};  // "bge", "minilm"
  std::string description = {};
  int dim = 0;       // vector dimension
  int64_t size = 0;  // archive size in bytes, for display; 0 when unknown
  std::vector<std::string> languages = {};
  std::string source = {};              // the model's page on the public model hub, never fetched
  std::string unavailable_reason = {};  // empty in every published row
  bool operator==(const Model&) const = default;
};
BOOST_DESCRIBE_STRUCT(Model, (),
                      (id, name, family, description, dim, size, languages, source, unavailable_reason))
inline json::FieldTable JsonFields(const Model*) {
  return {{"description", {.omit_empty = true}},
          {"size", {.omit_empty = true}},
          {"source", {.omit_empty = true}},
          {"unavailable_reason", {.omit_empty = true}}};
}

// The installable models, ids in ascending byte order. A row the archive
// store cannot serve is left out.
[[nodiscard]] std::vector<Model> List();

// The published row whose id equals `id` exactly; nothing for an empty id
// and for a row left out of List.
[[nodiscard]] std::optional<Model> Lookup(std::string_view id);

// DefaultDataDir()/models/embeddings.
[[nodiscard]] std::string DefaultCacheDir();
// `dir`, or DefaultCacheDir() when it is empty.
[[nodiscard]] std::string ResolveCacheDir(std::string_view dir);
// ResolveCacheDir(root) joined with `id`.
[[nodiscard]] std::string ModelDir(std::string_view root, std::string_view id);

namespace internal {

// The FastEmbed archive store (ends with "/").
inline constexpr std::string_view kArchiveBase = "https://storage.googleapis.com/qdrant-fastembed/";

// `base` followed by `id` and ".tar.gz".
[[nodiscard]] std::string ArchiveURL(std::string_view id, std::string_view base = kArchiveBase);

}  // namespace internal
}  // namespace tavik::embedmodels
