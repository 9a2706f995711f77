/*
 * Turns a model directory's JSON settings into a checked ModelConfig. The text is decoded into
 * loose structs, where absent keys leave the defaults, and then moved field by field into the
 * result. Checks run last, on that result, and stop at the first failure. Beyond the shared sizes,
 * only the fields of the chosen layout are checked.
 */
#include "clip/model_config.h"

#include <algorithm>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "platform/json/record.h"

namespace tavik::clip {
namespace {

// The file as written: lists of any length, decoded into ModelConfig after.
struct towerJSON {
  std::string file;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};
BOOST_DESCRIBE_STRUCT(towerJSON, (), (file, inputs, outputs))

struct configJSON {
  std::string mode;
  int dim = 0;
  int image_size = 0;
  std::vector<double> mean;
  std::vector<double> std;
  int max_text_tokens = 0;
  towerJSON vision;
  towerJSON text;
  std::string file;
  std::vector<std::string> image_inputs;
  std::vector<std::string> text_inputs;
  std::string image_output;
  std::string text_output;
  std::string dummy_text;
};
// Member names double as the JSON keys, so renaming one changes the file format, and a new field
// must be listed here to be decoded.
BOOST_DESCRIBE_STRUCT(configJSON, (),
                      (mode, dim, image_size, mean, std, max_text_tokens, vision, text, file, image_inputs,
                       text_inputs, image_output, text_output, dummy_text))

std::array<double, 3> FirstThree(const std::vector<double>& v) {
  std::array<double, 3> out = {};
  // The smaller count keeps the copy inside both containers: [2] becomes {2, 0, 0}, and a fourth
  // number is dropped.
  std::copy_n(v.begin(), std::min<size_t>(3, v.size()), out.begin());
  return out;
}

Tower ToTower(towerJSON t) {
  return Tower{std::move(t.file), std::move(t.inputs), std::move(t.outputs)};
}

bool Complete(const Tower& t) {
  return !t.File.empty() && !t.Inputs.empty() && t.Outputs.size() == 1;
}

}  // namespace

Result<ModelConfig> loadModelConfig(const std::string& dir) {
  Result<std::string> text = ReadFile(path::Join(dir, "config.json"));
  if (!text) return Fail(text.error());
  Result<configJSON> raw = json::Unmarshal<configJSON>(*text);
  if (!raw) return Fail(Errorf("解析 config.json: %w", raw.error()));

  ModelConfig mc;
  // An empty string counts as absent. Other values are kept as written and compared
  // case-sensitively below.
  mc.Mode = raw->mode.empty() ? "split" : raw->mode;
  mc.Dim = raw->dim;
  mc.ImageSize = raw->image_size;
  mc.Mean = FirstThree(raw->mean);
  mc.Std = FirstThree(raw->std);
  mc.MaxTextTokens = raw->max_text_tokens;
  // From here on `raw` is emptied by moves, so the checks below read `mc`.
  mc.Vision = ToTower(std::move(raw->vision));
  mc.Text = ToTower(std::move(raw->text));
  mc.File = std::move(raw->file);
  mc.ImageInputs = std::move(raw->image_inputs);
  mc.TextInputs = std::move(raw->text_inputs);
  mc.ImageOutput = std::move(raw->image_output);
  mc.TextOutput = std::move(raw->text_output);
  mc.DummyText = std::move(raw->dummy_text);

  // These two checks come before the layout is chosen, so a bad size is reported even when the
  // mode is unknown too.
  if (mc.Dim < 1) return Fail("config.json 缺少有效 dim");
  if (mc.ImageSize < 1 || mc.ImageSize > kMaxImageSize) return Fail("config.json 缺少有效 image_size");
  if (mc.Mode == "split") {
    if (!Complete(mc.Vision)) return Fail("config.json 的 vision 塔定义不完整");
    if (!Complete(mc.Text)) return Fail("config.json 的 text 塔定义不完整");
    return mc;
  }
  if (mc.Mode == "unified") {
    if (mc.File.empty() || mc.ImageInputs.size() != 1 || mc.TextInputs.empty() || mc.ImageOutput.empty() ||
        mc.TextOutput.empty()) {
      return Fail("config.json 的 unified 装配定义不完整");
    }
    return mc;
  }
  return Fail(Sprintf("config.json 未知 mode %q（split/unified）", mc.Mode));
}

}  // namespace tavik::clip
