// The built-in speech-model catalogue: which models the local speech engines
// can use, where their release archives are, and which files each needs.
//
//   for (const Model& m : List()) ...
//   if (auto m = Lookup(id)) dir = Dir(data_dir, m->id);
//   if (auto r = Validate(dir, *m); !r) ...       // see validate.h
//
// The rows come from the embedded "catalog.json", parsed once on first use;
// a broken embedded file aborts the program (a correct build never does).
// The row list is immutable: every function hands out fresh copies, so all
// are thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/json/record.h"

namespace tavik::asrmodels {

// One catalogue row. JSON keys in brackets.
struct Model {
  std::string id;                  // [id] unique; also the model directory's name
  std::string name;                // [name] display name
  std::string family;              // [family] architecture family
  std::string source;              // [source] documentation page, never fetched
  std::string variant;             // [variant] "int8" or "fp32"
  std::string unavailable_reason;  // [unavailable_reason] set: neither installable nor usable
  std::vector<std::string> languages;  // [languages]
  bool streaming = false;              // [streaming] run by the streaming recogniser
  std::string url;                     // [url] https address of the release archive
  // [files] recogniser option (without dashes) -> "/"-separated path relative
  // to the model directory. Every value is a required file.
  std::map<std::string, std::string> files;
  std::vector<std::string> required;    // [required] further required paths
  std::vector<std::string> extra_args;  // [extra_args] passed to the recogniser as they are
  int64_t size = 0;                     // [size] archive size in bytes, informational

  bool operator==(const Model&) const = default;
};
BOOST_DESCRIBE_STRUCT(Model, (),
                      (id, name, family, source, variant, unavailable_reason, languages, streaming, url, files,
                       required, extra_args, size))
inline json::FieldTable JsonFields(const Model*) {
  return {{"unavailable_reason", {.omit_empty = true}},
          {"required", {.omit_empty = true}},
          {"extra_args", {.omit_empty = true}},
          {"size", {.omit_empty = true}}};
}

// Every row, in catalogue order.
[[nodiscard]] std::vector<Model> List();

// The row whose id equals `id` exactly (case-sensitive); nothing when none.
[[nodiscard]] std::optional<Model> Lookup(std::string_view id);

// `data_dir`/models/asr/`id`; empty when `data_dir` is empty or `id` is not a
// single safe path component.
[[nodiscard]] std::string Dir(std::string_view data_dir, std::string_view id);

namespace internal {

// Parses catalogue JSON: an array of row objects; keys not known are ignored.
[[nodiscard]] Result<std::vector<Model>> ParseCatalog(std::string_view json);

// A relative "/"-path that is already clean, names something below its base
// and holds nothing a file system or a command line could misread.
[[nodiscard]] bool SafeRelative(std::string_view p);

}  // namespace internal
}  // namespace tavik::asrmodels
