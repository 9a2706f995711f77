// What the text engines do to texts before any model sees them: the test
// for texts without meaning, and the cutting of long documents into chunks
// at sentence ends. Characters are Unicode code points of the UTF-8 text.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "embedding/engine.h"

namespace tavik::embedding {

// The longest chunk, in characters.
inline constexpr size_t kChunkLimit = 384;

// True for a text that carries no meaning and is never embedded: after
// trimming white space, fewer than two letters and decimal digits (all
// other characters are ignored), or only filler particles (嗯, 啊, 哦, …)
// among them. Pure; any thread.
[[nodiscard]] bool IsZeroSemantic(std::string_view text);

namespace internal {

// The chunks of `text`, each at most `limit` characters, covering it
// exactly once in order. A text of at most `limit` characters is one chunk;
// otherwise each chunk ends just after the last sentence end (line feed,
// ! . ? 。 ！ ？) among its window's characters from limit/2 on, or takes the
// whole window when there is none. Chunks are slices of `text`: bytes that
// are not UTF-8 stay as they are, one character each.
[[nodiscard]] std::vector<std::string> splitChunks(std::string_view text, size_t limit);

// Embeds the chunks of one batch: one vector per chunk, in order.
using BatchEmbedder =
    std::function<Result<std::vector<Vector>>(std::span<const std::string> chunks)>;

// EmbedDocuments of both text engines: texts without meaning get an empty
// entry; the chunks of all others, in order, go to `embed` in batches of
// `batch` (the last one shorter), the context checked before each batch
// (its own error ends the call); each vector is appended to its text's
// entry. A failing batch ends the call with its error and no result.
[[nodiscard]] Result<DocumentVectors> EmbedInBatches(std::span<const std::string> texts,
                                                     size_t batch, const Context& ctx,
                                                     const BatchEmbedder& embed);

}  // namespace internal
}  // namespace tavik::embedding
