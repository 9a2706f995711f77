// Stored vectors: what a vector belongs to, and its byte form.
//
// Every vector the system computes (a transcript segment's text, a shot's
// description, grid image or audio, a sampled frame) is kept per engine
// model, keyed by (kind, item id, chunk). The catalogue's embeddings table
// (DB::UpsertEmbeddings and friends in db.h) and the sqlite-vec store share
// these records and the blob form below.
//
//   std::vector<db::EmbedItem> items = {{"segment", seg_id, 0, video_id, vec}};
//   if (auto r = catalogue.UpsertEmbeddings("bge-m3", items); !r) ...
//   auto rows = catalogue.EmbeddingsForModel("bge-m3", {"segment"});
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavik::db {

// What a vector was computed from. Item ids are row ids of their tables, so
// (kind, item id) names one item in the whole catalogue. The catalogue
// stores any kind it is given.
using EmbedKind = std::string;
inline constexpr std::string_view kKindSegment = "segment";  // segments.id, text engine
inline constexpr std::string_view kKindShot = "shot";        // shots.id, its description
inline constexpr std::string_view kKindGrid = "grid";        // shots.id, its grid image
inline constexpr std::string_view kKindFrame = "frame";      // frames.id
inline constexpr std::string_view kKindAudio = "audio";      // shots.id, its audio

// A vector to store, or one read back. A text engine splits a long text into
// chunks numbered from 0, one vector each; image and audio vectors use chunk 0.
struct EmbedItem {
  EmbedKind Kind;
  int64_t ItemID = 0;
  int64_t Chunk = 0;
  std::string VideoID;  // content hash of the item's video
  std::vector<float> Vec;

  bool operator==(const EmbedItem&) const = default;
};
using EmbedRow = EmbedItem;

// A model's vector rows per video and kind, for many videos at once; a video
// without rows is absent.
using EmbedCountsByVideo = std::unordered_map<std::string, std::map<EmbedKind, int64_t>>;

// The stored form: each component an IEEE-754 float in little-endian byte
// order, 4 bytes each, no header, whatever the host's order.
[[nodiscard]] std::vector<std::byte> f32Blob(std::span<const float> vec);
// The inverse; 1 to 3 trailing bytes are ignored.
[[nodiscard]] std::vector<float> blobF32(std::span<const std::byte> blob);

}  // namespace tavik::db
