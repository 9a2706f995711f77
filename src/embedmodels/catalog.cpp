/*
 * Keeps a fixed table of text-embedding models and answers queries from a filtered view of it.
 * Rows() holds the full table, including rows that cannot be installed; Published() converts the
 * others into Model records once, and List and Lookup copy out of that result. The directory and
 * address helpers work on the strings they are given and never consult the table, so an unknown id
 * passes through them unchecked.
 */
#include "embedmodels/catalog.h"

#include <map>

#include "base/path.h"
#include "config/paths.h"

namespace tavik::embedmodels {
namespace {

constexpr std::string_view kHub = "https://huggingface.co/";

// One row of the catalogue as it is kept; published rows are made from it.
struct Meta {
  std::string name, family, description;
  int dim;
  std::vector<std::string> languages;
  int64_t size;  // 0: unknown
  std::string source;
  std::string unavailable;  // set: never published, never installable
};

// Built on the first call and never deleted, so references into it stay valid even while other
// statics are destroyed at exit.
const std::map<std::string, Meta, std::less<>>& Rows() {
  static const auto* rows = new std::map<std::string, Meta, std::less<>>{
      {"fast-bge-base-en",
       {"BGE base en（英文）", "bge", "英文通用基座模型，精度更高、体积更大", 768, {"en"}, 251896718,
        std::string(kHub) + "BAAI/bge-base-en", ""}},
      {"fast-bge-base-en-v1.5",
       {"BGE base en v1.5（英文）", "bge", "英文通用基座模型 v1.5，精度更高、体积更大", 768, {"en"}, 204430958,
        std::string(kHub) + "BAAI/bge-base-en-v1.5", ""}},
      {"fast-bge-small-en",
       {"BGE small en（英文）", "bge", "英文通用小模型，速度快", 384, {"en"}, 77657144,
        std::string(kHub) + "BAAI/bge-small-en", ""}},
      {"fast-bge-small-en-v1.5",
       {"BGE small en v1.5（英文）", "bge", "英文通用小模型 v1.5，速度快", 384, {"en"}, 76692531,
        std::string(kHub) + "BAAI/bge-small-en-v1.5", ""}},
      {"fast-bge-small-zh-v1.5",
       {"BGE small zh v1.5（中文）", "bge", "中文优化（默认），中英混合语料亦可", 512, {"zh", "en"}, 54584282,
        std::string(kHub) + "BAAI/bge-small-zh-v1.5", ""}},
      {"fast-all-MiniLM-L6-v2",
       {"MiniLM-L6-v2（英文）", "minilm", "轻量英文句向量模型", 384, {"en"}, 0,
        std::string(kHub) + "sentence-transformers/all-MiniLM-L6-v2", "归档源没有该模型的压缩包"}},
  };
  return *rows;
}

const std::vector<Model>& Published() {
  static const auto* list = [] {
    auto* out = new std::vector<Model>();
    for (const auto& [id, m] : Rows()) {  // the map's order: ascending bytes
      // Six rows go in and five come out: the MiniLM row carries a reason. Skipping here is also
      // why unavailable_reason needs no value below.
      if (!m.unavailable.empty()) continue;
      // Designated initializers must follow Model's declaration order, which puts size before
      // languages, unlike Meta.
      out->push_back(Model{.id = id, .name = m.name, .family = m.family, .description = m.description,
                           .dim = m.dim, .size = m.size, .languages = m.languages, .source = m.source});
    }
    return out;
  }();
  return *list;
}

}  // namespace

std::vector<Model> List() { return Published(); }

std::optional<Model> Lookup(std::string_view id) {
  for (const Model& m : Published()) {
    if (m.id == id) return m;
  }
  return std::nullopt;
}

std::string DefaultCacheDir() { return path::Join({config::DefaultDataDir(), "models", "embeddings"}); }

std::string ResolveCacheDir(std::string_view dir) {
  return dir.empty() ? DefaultCacheDir() : std::string(dir);
}

std::string ModelDir(std::string_view root, std::string_view id) {
  return path::Join(ResolveCacheDir(root), id);
}

namespace internal {

// No separator is inserted, so `base` has to end with "/".
std::string ArchiveURL(std::string_view id, std::string_view base) {
  return std::string(base) + std::string(id) + ".tar.gz";
}

}  // namespace internal
}  // namespace tavik::embedmodels
