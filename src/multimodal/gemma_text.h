// What the unified multimodal engine does around its model runs: the engine
// name, the two prompt forms of texts, and the cut to the configured
// dimension with its scaling to unit length (Matryoshka truncation).
//
//   std::string name = ModelName("", 0);                    // "embeddinggemma-2-256d"
//   tkz.Encode(FormatQuery("红色的车"));                     // "task: search result | query: 红色的车"
//   std::vector<float> v = TruncateAndNormalize(out, 256);  // first 256 values, unit length
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::multimodal {

inline constexpr std::string_view kDefaultModel = "embeddinggemma-2";
inline constexpr int kDefaultDim = 256;
// A norm at most this leaves a vector as it is.
inline constexpr float kNormFloor = 1e-12f;

// "%s-%dd" of the model id ("embeddinggemma-2" when empty) and the
// dimension (256 when 0 or negative).
[[nodiscard]] std::string ModelName(std::string_view model, int64_t dim);

// "title: %s | text: %s" with both trimmed of white space, the title "none"
// when it is empty.
[[nodiscard]] std::string FormatDoc(std::string_view text, std::string_view title);

// "task: search result | query: " followed by the trimmed text.
[[nodiscard]] std::string FormatQuery(std::string_view text);

// A new vector of the first `dim` values when dim > 0 and `v` has that
// many, else of all of them; then L2Normalize. Empty stays empty.
[[nodiscard]] std::vector<float> TruncateAndNormalize(const std::vector<float>& v, int dim);

// Squares summed in double precision, the norm their square root as a
// float; when it exceeds kNormFloor every value is multiplied by 1 / norm
// (a float division).
void L2Normalize(std::vector<float>& v);

}  // namespace tavik::multimodal
