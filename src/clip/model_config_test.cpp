/*
 * Exercises the config loader through real files: each JSON text is written to a temporary
 * directory, loaded from there, and the result or error compared. Two tests cover accepted files,
 * one per layout. A parameterized suite covers files that parse but are refused, matching the
 * whole message. The last test covers failures that come before those checks, in reading and
 * parsing.
 */
#include "clip/model_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/file.h"
#include "tests/support/programs.h"

namespace tavik::clip {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// The returned result holds its own strings and lists, so it stays usable after `dir` goes out of
// scope here.
Result<ModelConfig> LoadText(const std::string& json) {
  testsupport::TempDir dir;
  // EXPECT is needed here because the ASSERT macros return without a value, which does not compile
  // in a function that returns a Result. After a failed write the load still runs and the test is
  // marked as failed.
  EXPECT_TRUE(WriteFile(dir.Join("config.json"), json).has_value());
  return loadModelConfig(dir.path());
}

// What the installer writes for the default model.
constexpr const char* kDefaultModelConfig = R"({
  "mode": "unified", "dim": 512, "image_size": 224,
  "mean": [0.48145466, 0.4578275, 0.40821073],
  "std": [0.26862954, 0.26130258, 0.27577711],
  "max_text_tokens": 52, "file": "model_quantized.onnx",
  "image_inputs": ["pixel_values"], "text_inputs": ["input_ids", "attention_mask"],
  "image_output": "image_embeds", "text_output": "text_embeds", "dummy_text": "图片",
  "publisher": "ignored"
})";

// Also shows that an unknown key, here "publisher", does not make the load fail. The numbers are
// compared exactly, which holds because the file and the expectations use the same decimal
// literals.
TEST(ClipModelConfigTest, ReadsTheDefaultModelsConfiguration) {
  Result<ModelConfig> mc = LoadText(kDefaultModelConfig);
  ASSERT_TRUE(mc.has_value()) << mc.error().message();
  EXPECT_EQ(mc->Mode, "unified");
  EXPECT_EQ(mc->Dim, 512);
  EXPECT_EQ(mc->ImageSize, 224);
  EXPECT_THAT(mc->Mean, ElementsAre(0.48145466, 0.4578275, 0.40821073));
  EXPECT_THAT(mc->Std, ElementsAre(0.26862954, 0.26130258, 0.27577711));
  EXPECT_EQ(mc->MaxTextTokens, 52);
  EXPECT_EQ(mc->File, "model_quantized.onnx");
  EXPECT_THAT(mc->ImageInputs, ElementsAre("pixel_values"));
  EXPECT_THAT(mc->TextInputs, ElementsAre("input_ids", "attention_mask"));
  EXPECT_EQ(mc->ImageOutput, "image_embeds");
  EXPECT_EQ(mc->TextOutput, "text_embeds");
  EXPECT_EQ(mc->DummyText, "图片");
}

// The JSON has no "mode" key, so this covers the default as well as the split layout. Both towers
// name their output "emb", which is accepted because each tower is checked by itself.
TEST(ClipModelConfigTest, WithoutModeBothTowersMakeASplitModel) {
  Result<ModelConfig> mc = LoadText(R"({"dim": 8, "image_size": 32, "mean": [0.5, 0.25, 0.125, 9],
    "std": [2], "vision": {"file": "v.onnx", "inputs": ["pixel_values"], "outputs": ["emb"]},
    "text": {"file": "t.onnx", "inputs": ["input_ids", "attention_mask"], "outputs": ["emb"]}})");
  ASSERT_TRUE(mc.has_value()) << mc.error().message();
  EXPECT_EQ(mc->Mode, "split");
  EXPECT_EQ(mc->Vision.File, "v.onnx");
  EXPECT_THAT(mc->Text.Inputs, ElementsAre("input_ids", "attention_mask"));
  // Further numbers are ignored, missing ones count as 0.
  EXPECT_THAT(mc->Mean, ElementsAre(0.5, 0.25, 0.125));
  EXPECT_THAT(mc->Std, ElementsAre(2, 0, 0));
}

// `name` becomes the last part of the test's name, so it must be unique within the suite and made
// of letters, digits or underscores.
struct RefusalCase {
  const char* name;
  std::string json;
  std::string want;  // the whole message
};

// Gives two members without the surrounding braces; the caller supplies those and the comma before
// "vision".
std::string Towers(const std::string& vision, const std::string& text) {
  return R"("vision": )" + vision + R"(, "text": )" + text;
}
// A tower that passes the completeness check. Pairing it with a broken one leaves a single
// possible cause for the refusal.
const std::string kTower = R"({"file": "m.onnx", "inputs": ["x"], "outputs": ["y"]})";
// The members shared by unified cases, without the input lists, so that each case can supply a
// wrong list or leave one out. It has no braces and no trailing comma, so it goes last in the
// object.
const std::string kUnified = R"("file": "m.onnx", "image_output": "i", "text_output": "t")";

class ClipModelConfigRefusalTest : public testing::TestWithParam<RefusalCase> {};

// Equality on the full text pins both the wording and the order of the checks: if another check
// fired first, its message would differ.
TEST_P(ClipModelConfigRefusalTest, NamesWhatIsMissing) {
  Result<ModelConfig> mc = LoadText(GetParam().json);
  ASSERT_FALSE(mc.has_value());
  EXPECT_EQ(mc.error().message(), GetParam().want);
}

// Each case has to get past the checks that run before the one it targets, so those with a layout
// problem carry a valid dim and image_size. ImageSizeHuge uses 4097, one above the limit of 4096,
// with two complete towers, so nothing but the size can refuse it. UnknownMode differs from a
// valid mode only in its capital letter. The lambda at the end takes each test's name from its
// case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClipModelConfigRefusalTest,
    testing::Values(
        // The dimension is checked before the mode is looked at.
        RefusalCase{"DimZeroBeforeMode", R"({"mode": "fancy", "dim": 0, "image_size": 224})",
                    "config.json 缺少有效 dim"},
        RefusalCase{"DimAbsent", R"({"image_size": 224})", "config.json 缺少有效 dim"},
        RefusalCase{"ImageSizeZero", R"({"dim": 4, "image_size": 0})", "config.json 缺少有效 image_size"},
        RefusalCase{"ImageSizeHuge", R"({"dim": 4, "image_size": 4097, )" + Towers(kTower, kTower) + "}",
                    "config.json 缺少有效 image_size"},
        RefusalCase{"VisionTwoOutputs",
                    R"({"dim": 4, "image_size": 8, )" +
                        Towers(R"({"file": "v", "inputs": ["x"], "outputs": ["a", "b"]})", kTower) + "}",
                    "config.json 的 vision 塔定义不完整"},
        RefusalCase{"VisionNoInput",
                    R"({"dim": 4, "image_size": 8, )" +
                        Towers(R"({"file": "v", "inputs": [], "outputs": ["a"]})", kTower) + "}",
                    "config.json 的 vision 塔定义不完整"},
        RefusalCase{"TextNoFile",
                    R"({"dim": 4, "image_size": 8, )" +
                        Towers(kTower, R"({"inputs": ["x"], "outputs": ["a"]})") + "}",
                    "config.json 的 text 塔定义不完整"},
        RefusalCase{"UnifiedTwoImageInputs",
                    R"({"mode": "unified", "dim": 4, "image_size": 8, "image_inputs": ["a", "b"],
                        "text_inputs": ["input_ids"], )" +
                        kUnified + "}",
                    "config.json 的 unified 装配定义不完整"},
        RefusalCase{
            "UnifiedNoTextInput",
            R"({"mode": "unified", "dim": 4, "image_size": 8, "image_inputs": ["a"], )" + kUnified + "}",
            "config.json 的 unified 装配定义不完整"},
        RefusalCase{"UnifiedNoTextOutput",
                    R"({"mode": "unified", "dim": 4, "image_size": 8, "image_inputs": ["a"],
                        "text_inputs": ["input_ids"], "file": "m.onnx", "image_output": "i"})",
                    "config.json 的 unified 装配定义不完整"},
        RefusalCase{"UnknownMode", R"({"mode": "Unified", "dim": 4, "image_size": 8})",
                    R"(config.json 未知 mode "Unified"（split/unified）)"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(ClipModelConfigTest, ParseAndReadFailures) {
  Result<ModelConfig> junk = LoadText("{\"dim\": ");
  ASSERT_FALSE(junk.has_value());
  EXPECT_THAT(junk.error().message(), StartsWith("解析 config.json: "));

  // A number in quotes is not converted. The error must also mention the key, so that a user can
  // find the wrong entry.
  Result<ModelConfig> wrong_type = LoadText(R"({"dim": "512"})");
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_THAT(wrong_type.error().message(), StartsWith("解析 config.json: "));
  EXPECT_THAT(wrong_type.error().message(), HasSubstr("dim"));

  // Nothing is written here, so the read itself fails. IsNotExist can recognise the error because
  // the loader passes it on without adding the parse prefix.
  testsupport::TempDir empty;
  Result<ModelConfig> missing = loadModelConfig(empty.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().message();
}

}  // namespace
}  // namespace tavik::clip
