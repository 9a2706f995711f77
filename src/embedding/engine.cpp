/*
 * Settles the floor for semantic hits.
 */
#include "embedding/engine.h"

namespace tavik::embedding {

double EffectiveSemanticMin(const Embedder* engine, double configured) {
  if (configured > 0) return configured;
  if (configured < 0) return 0;
  // A null engine casts to null and falls through to the default.
  if (const auto* miner = dynamic_cast<const SemanticMiner*>(engine)) return miner->SemanticMin();
  return kDefaultSemanticMin;
}

}  // namespace tavik::embedding
