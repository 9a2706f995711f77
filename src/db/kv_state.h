// Folder-wide state of a catalogue: the keys of its key-value table and the
// tally the admin API shows for every watched folder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tavik::db {

// Keys of the kv table besides the embedding version's two, which only the
// version step writes. "vector_engine" is "blob" or "sqlitevec"; a missing or
// empty value means "blob". The model keys name the engine model of the last
// text or visual embedding pass.
inline constexpr std::string_view kVectorEngineKey = "vector_engine";
inline constexpr std::string_view kEmbeddingModelKey = "embedding_model";
inline constexpr std::string_view kClipModelKey = "clip_model";

struct FolderStats {
  // Videos per status text; statuses without videos are absent.
  std::map<std::string, int64_t> Videos;
  int64_t Segments = 0;
  int64_t Shots = 0;
  // Vector rows (chunks one each) of the model asked for; 0 when none was.
  int64_t Embeddings = 0;

  // The number of videos in the catalogue.
  int64_t TotalVideos() const {
    int64_t total = 0;
    for (const auto& [status, n] : Videos) total += n;
    return total;
  }
};

}  // namespace tavik::db
