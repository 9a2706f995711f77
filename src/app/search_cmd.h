// The search command's steps, for the command and its tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/settings.h"
#include "db/db.h"
#include "db/keyword_search.h"
#include "embedding/engine.h"
#include "vstore/store.h"

namespace tavik::app {

// Engines built for the folders of one command; they live until it ends.
class SearchEngines {
 public:
  SearchEngines() = default;
  ~SearchEngines();
  SearchEngines(const SearchEngines&) = delete;
  SearchEngines& operator=(const SearchEngines&) = delete;
  void KeepText(std::unique_ptr<embedding::Embedder> e) { text_.push_back(std::move(e)); }
  void KeepVisual(std::unique_ptr<embedding::VisualEmbedder> e) { visual_.push_back(std::move(e)); }

 private:
  std::vector<std::unique_ptr<embedding::Embedder>> text_;
  std::vector<std::unique_ptr<embedding::VisualEmbedder>> visual_;
};

struct SearchLists {
  std::string mode;  // the effective mode, also when failing
  std::vector<db::Hit> keyword;
  std::vector<db::Hit> meaning;
};

// The search of one catalogue by the lower-cased mode; `mode` as typed
// names the mode in its errors and in the result.
[[nodiscard]] Result<SearchLists> runSearch(const config::Config& cfg, db::DB& cat, const std::string& folder,
                                            const std::string& query, const std::string& mode, int64_t n,
                                            SearchEngines& engines);

[[nodiscard]] Result<SearchLists> hybridSearch(const config::Config& cfg, db::DB& cat, const std::string& folder,
                                               const embedding::Embedder& embedder, const std::string& query,
                                               int64_t n);

[[nodiscard]] Result<std::vector<db::Hit>> semanticSearch(db::DB& cat, const std::string& folder,
                                                          const embedding::Embedder& embedder,
                                                          const std::string& query, int64_t n, double floor);

std::vector<db::Hit> visualHits(const config::Config& cfg, db::DB& cat, const std::string& folder,
                                const std::string& query, int64_t n, SearchEngines& engines);

std::vector<db::Hit> visualImageHits(const config::Config& cfg, db::DB& cat, const std::string& folder,
                                     const std::string& image, int64_t n, SearchEngines& engines);

// The folder's vector store; a fresh cache over the catalogue's own table
// when the recorded engine's store cannot be opened.
std::unique_ptr<vstore::Store> cachedRows(db::DB& cat, const std::string& folder);

// Seconds truncated to whole ones as "HH:MM:SS"; hours are not capped.
std::string fmtT(double seconds);

// The header's label of an effective mode.
std::string ModeLabel(std::string_view mode);

// Picture hits by score, best first, NaN last; the first n (none for n < 1).
void SortImageHits(std::vector<db::Hit>& hits, int64_t n);

// The hits as the -json output prints them (without the final line end).
[[nodiscard]] Result<std::string> HitsJSON(const std::vector<db::Hit>& hits);

Result<void> cmdSearch(const std::vector<std::string>& args);

}  // namespace tavik::app
