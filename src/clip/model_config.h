// The "config.json" of a CLIP model directory: which layout the model has
// and how its inputs and outputs are named and shaped.
//
//   Result<ModelConfig> mc = loadModelConfig(dir);
//   if (mc->Mode == "unified") ... mc->File, mc->ImageInputs[0], mc->TextInputs ...
//   else ... mc->Vision.File, mc->Text.File ...
//
// Two layouts: "split", a vision tower and a text tower in two ONNX files,
// and "unified", one ONNX file taking image and text inputs together and
// giving both embeddings. Plain values; thread-compatible.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavik::clip {

// One tower of the split layout.
struct Tower {
  std::string File;                  // "file": the ONNX file, relative to the model directory
  std::vector<std::string> Inputs;   // "inputs"
  std::vector<std::string> Outputs;  // "outputs"
};

// The largest "image_size" accepted: one input is 3·S·S floats, and a
// mistyped size must not make every image ask for gigabytes.
inline constexpr int kMaxImageSize = 4096;

struct ModelConfig {
  std::string Mode;                      // "split" (also when absent) or "unified"
  int Dim = 0;                           // vector length
  int ImageSize = 0;                     // side of the square model input
  std::array<double, 3> Mean = {};       // red, green, blue; subtracted after scaling to 0…1
  std::array<double, 3> Std = {};        // divisors applied after the mean
  int MaxTextTokens = 0;                 // length of the token lists of the text side
  Tower Vision;                          // split
  Tower Text;                            // split
  std::string File;                      // unified: the model file
  std::vector<std::string> ImageInputs;  // unified: exactly one
  std::vector<std::string> TextInputs;   // unified: in the model's order
  std::string ImageOutput;               // unified
  std::string TextOutput;                // unified
  std::string DummyText;                 // unified: fed while embedding images; "图片" when empty
};

// Reads and checks `dir`/config.json. A read failure is returned unchanged;
// then, the first that applies: "解析 config.json: %w"; "config.json 缺少有效
// dim" (below 1); "config.json 缺少有效 image_size" (below
// 1 or above kMaxImageSize); for "split" "config.json 的 vision 塔定义不完整"
// and "config.json 的 text 塔定义不完整" (each tower needs a file, an input and
// exactly one output); for "unified" "config.json 的 unified 装配定义不完整"
// (a file, exactly one image input, a text input, both outputs); any other
// mode "config.json 未知 mode %q（split/unified）". "mean" and "std" take
// their first three numbers, missing ones 0.
[[nodiscard]] Result<ModelConfig> loadModelConfig(const std::string& dir);

}  // namespace tavik::clip
