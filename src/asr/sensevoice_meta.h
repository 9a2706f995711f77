// The SenseVoice model's own description of itself, taken from the metadata
// properties of its ONNX file (see onnx_metadata.h):
//
//   auto props = ReadONNXMetadata(model_path);
//   if (!props) return Fail(props.error());
//   auto meta = ParseSVMeta(*props);   // validated: CMVN sizes match m·80
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavik::asr {

// Filter-bank bands per feature frame.
inline constexpr int64_t kMelBands = 80;

// Immutable after parsing; safe to share between threads.
struct SVMeta {
  int64_t lfr_window_size = 0;   // m: feature frames stacked into one LFR frame
  int64_t lfr_window_shift = 0;  // n: feature frames between LFR frames
  int64_t vocab_size = 0;        // output classes per frame
  bool normalize_samples = false;  // false: the model wants 16-bit-range samples
  std::vector<float> neg_mean;   // CMVN addends, m·80 values
  std::vector<float> inv_std;    // CMVN factors, m·80 values
  std::map<std::string, int32_t> lang_ids;  // "auto", "zh", ... -> value of "language"
  int32_t with_itn = 0;          // value of "text_norm" asking for inverse text normalisation
  int32_t without_itn = 0;       // value of "text_norm" asking for plain text
};

// Validates and converts the metadata properties. Fails when a required key
// is missing or unparsable, when m, n or the vocabulary size is not positive,
// or when a CMVN vector does not have m·80 values. Language ids that are
// missing or unparsable are left out.
[[nodiscard]] Result<SVMeta> ParseSVMeta(const std::map<std::string, std::string>& props);

}  // namespace tavik::asr
