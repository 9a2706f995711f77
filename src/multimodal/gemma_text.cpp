/*
 * Builds the engine name and the prompt strings, and cuts an output vector before scaling it, so
 * that the kept prefix, not the full vector, has unit length.
 */
#include "multimodal/gemma_text.h"

#include <cmath>

#include "base/format.h"
#include "base/strings.h"

namespace tavik::multimodal {

std::string ModelName(std::string_view model, int64_t dim) {
  return Sprintf("%s-%dd", model.empty() ? kDefaultModel : model, dim <= 0 ? kDefaultDim : dim);
}

std::string FormatDoc(std::string_view text, std::string_view title) {
  title = strings::TrimSpace(title);
  return Sprintf("title: %s | text: %s", title.empty() ? std::string_view("none") : title,
                 strings::TrimSpace(text));
}

std::string FormatQuery(std::string_view text) {
  std::string out = "task: search result | query: ";
  out += strings::TrimSpace(text);
  return out;
}

std::vector<float> TruncateAndNormalize(const std::vector<float>& v, int dim) {
  std::vector<float> out;
  // Without the dim > 0 test, a dim of 0 would pass the size test and give an empty vector.
  if (dim > 0 && v.size() >= static_cast<size_t>(dim)) {
    out.assign(v.begin(), v.begin() + dim);
  } else {
    out = v;
  }
  L2Normalize(out);
  return out;
}

void L2Normalize(std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  const float norm = static_cast<float>(std::sqrt(sum));
  // The negated comparison also returns on a NaN norm, which a plain norm <= kNormFloor would let
  // through.
  if (!(norm > kNormFloor)) return;
  const float inv = 1.0f / norm;
  for (float& x : v) x *= inv;
}

}  // namespace tavik::multimodal
