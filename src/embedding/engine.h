// The interfaces through which the indexer, the engine cache and the searches
// reach every embedding engine, whatever model stands behind it.
//
//   std::shared_ptr<embedding::Embedder> text = ...;          // Local, HTTP, the multimodal engine
//   Result<embedding::DocumentVectors> docs = text->EmbedDocuments(texts, ctx);
//   double floor = embedding::EffectiveSemanticMin(text.get(), cfg.SearchSemanticMin);
//
// Embedder turns texts into vectors for the semantic legs; VisualEmbedder
// turns images and short texts into vectors of one shared space for the
// visual legs; MultimodalEmbedder does both and embeds audio, so one
// multimodal object serves wherever an Embedder or a VisualEmbedder is asked
// for. SemanticMiner and Closer are capabilities an engine may have, found
// with dynamic_cast.
//
// Every vector an engine returns has Dim() values. Name() identifies the
// model: vectors are stored under it, and only vectors of one name are ever
// compared. A failed call returns no vectors at all, never a partial list;
// a cancelled or expired context ends a call with the context's own error.
//
// Thread-safety: every engine is shared by all searches and indexing tasks,
// so every method may run on several threads at once. No call may run once
// Close has begun: Close waits for the calls already running (CallGuard),
// and calls after it fail with ErrEngineClosed.
#pragma once

#include <string>
#include <string_view>
#include <span>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavik::embedding {

using Vector = std::vector<float>;
// For each input text, the vectors of its chunks in chunk order; a vector's
// position is the chunk number stored with it. A text without meaning
// (IsZeroSemantic) has an empty list.
using DocumentVectors = std::vector<std::vector<Vector>>;

// The default floor of semantic hits, for engines that propose none.
inline constexpr double kDefaultSemanticMin = 0.4;

// Releases an engine's model resources once the calls running on it have
// ended. Engines without resources of their own have no Close.
class Closer {
 public:
  virtual ~Closer() = default;
  // Idempotent; every call returns once the resources are released.
  // REQUIRES: not called from within a call on the same engine.
  virtual Result<void> Close() = 0;
};

class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual int Dim() const = 0;
  // One entry per text, in input order (see DocumentVectors).
  [[nodiscard]] virtual Result<DocumentVectors> EmbedDocuments(std::span<const std::string> texts,
                                                               const Context& ctx) const = 0;
  [[nodiscard]] virtual Result<Vector> EmbedQuery(std::string_view text,
                                                  const Context& ctx) const = 0;
  virtual std::string Name() const = 0;
};

// An engine's own floor for the cosine similarity of semantic hits.
class SemanticMiner {
 public:
  virtual ~SemanticMiner() = default;
  virtual double SemanticMin() const = 0;
};

class VisualEmbedder : public Closer {
 public:
  virtual int Dim() const = 0;
  // One vector per image file, in order.
  [[nodiscard]] virtual Result<std::vector<Vector>> EmbedImages(
      std::span<const std::string> paths, const Context& ctx) const = 0;
  // One vector per text, in order; a text is never split.
  [[nodiscard]] virtual Result<std::vector<Vector>> EmbedTexts(std::span<const std::string> texts,
                                                               const Context& ctx) const = 0;
  virtual std::string Name() const = 0;
};

// A stretch of an audio file, in seconds.
struct AudioSpan {
  double start = 0;
  double end = 0;
};

// What a multimodal engine may embed.
enum class Medium { kText, kImage, kAudio };

class MultimodalEmbedder : public Embedder, public VisualEmbedder {
 public:
  // Declared once more so that calls through this interface are not
  // ambiguous; one definition serves both bases.
  int Dim() const override = 0;
  std::string Name() const override = 0;

  // Whether calls for `medium` can succeed: text always; images and audio
  // only when the engine has a working model for them. Callers treat a
  // medium it does not embed as having no engine (no stage, no backfill
  // test), so a missing model neither fails every file nor makes finished
  // videos look unfinished.
  virtual bool Embeds(Medium medium) const = 0;

  // One vector per span of the 16 kHz WAV file, in order.
  [[nodiscard]] virtual Result<std::vector<Vector>> EmbedAudioFile(
      const std::string& wav_path, std::span<const AudioSpan> spans, const Context& ctx) const = 0;
  // One vector per clip of mono samples at 16000 per second, in order.
  [[nodiscard]] virtual Result<std::vector<Vector>> EmbedAudios(
      std::span<const std::vector<float>> clips, const Context& ctx) const = 0;
};

// The floor in force for semantic hits: a configured floor above 0 as it
// is; below 0, none (0); at 0, the engine's SemanticMin when it is a
// SemanticMiner, else kDefaultSemanticMin (also without an engine).
[[nodiscard]] double EffectiveSemanticMin(const Embedder* engine, double configured);

}  // namespace tavik::embedding
