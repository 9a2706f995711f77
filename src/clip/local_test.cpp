/*
 * Runs the engine on small generated ONNX models and compares its vectors with references that a
 * Python script computes from the same inputs. Model generates each variant once and shares it
 * between tests, so a test that damages a model directory works on a ModelCopy instead. The
 * remaining tests cover the failure messages of building and calling, the choice of backend,
 * cancellation, Close, and calls from several threads. They need Python, ffmpeg and an onnxruntime
 * library on the machine.
 */
#include "clip/local.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "clip/image_preprocess.h"
#include "config/settings.h"
#include "platform/ort/testing/make_model.h"
#include "platform/ort/testing/test_env.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/programs.h"

namespace tavik::clip {
namespace {

using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

// The one script has two uses: given a variant it generates the model directory, and given
// "forward" it computes a reference vector.
const std::string kScript = std::string(TAVIK_SOURCE_DIR) + "/src/clip/testdata/clip_model.py";

// The generated directory of `variant`, made once per build.
const ort::testing::GeneratedModel& Model(const std::string& variant) {
  // The lock is held while the model is generated, so a second caller asking for the same variant
  // waits and does not generate it again. References handed out earlier stay valid because
  // std::map does not move its elements on insertion.
  static std::mutex mu;
  static std::map<std::string, ort::testing::GeneratedModel> made;
  std::lock_guard lock(mu);
  auto it = made.find(variant);
  if (it == made.end()) {
    Result<ort::testing::GeneratedModel> m = ort::testing::MakeModel(kScript, {variant});
    // A failure is recorded against the running test but not stored in the map, so the next
    // request tries again. The empty static object gives the caller something valid to refer to.
    if (!m) {
      ADD_FAILURE() << m.error().message();
      static const ort::testing::GeneratedModel none;
      return none;
    }
    it = made.emplace(variant, std::move(*m)).first;
  }
  return it->second;
}

config::Config ConfigFor(const std::string& variant) {
  config::Config cfg;
  cfg.ClipBackend = "local";
  cfg.EmbedOnnxLib = ort::testing::LibraryPathForTesting();
  // The generated directory acts as the cache root and the variant as the model id. NewLocal joins
  // the two, so the model files lie in Model(variant).dir + "/" + variant.
  cfg.ClipCacheDir = Model(variant).dir;
  cfg.ClipModel = variant;
  return cfg;
}

std::unique_ptr<Local> EngineFor(const std::string& variant) {
  Result<std::unique_ptr<Local>> e = NewLocal(ConfigFor(variant));
  EXPECT_TRUE(e.has_value()) << e.error().message();
  // Null after a failed build; the tests check for it with ASSERT_NE before they use the engine.
  return e ? std::move(*e) : nullptr;
}

// A solid picture of an ffmpeg colour.
std::string PictureFile(const std::string& colour, const std::string& ext = ".png",
                    const std::string& size = "320x240") {
  Result<std::string> p = testsupport::FFmpegFixture(
      ext, {"-f", "lavfi", "-i", "color=c=" + colour + ":s=" + size, "-frames:v", "1"});
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return p.value_or("");
}

// A picture with content in every corner, so that the crop matters.
std::string Pattern() {
  Result<std::string> p =
      testsupport::FFmpegFixture(".jpg", {"-f", "lavfi", "-i", "testsrc2=s=400x300", "-frames:v", "1"});
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return p.value_or("");
}

// Reads floats separated by white space. Empty text gives an empty vector, so a failed script run
// shows up again as a size mismatch in ExpectVectorNear.
Vector ParseVector(const std::string& line) {
  Vector v;
  for (const std::string& x : strings::Fields(line)) v.push_back(std::stof(x));
  return v;
}

// numpy's unit vector of a picture, from the engine's own preprocessing
// (checked against PIL + numpy by image_preprocess_test).
Vector ImageReference(const Local& e, const std::string& picture) {
  // Works because ConfigFor uses the variant as the model id, which Name returns. An engine built
  // with another id would lead to the wrong directory.
  const std::string variant = e.Name();
  Result<image::Image> img = decodeImage(picture);
  EXPECT_TRUE(img.has_value());
  const std::vector<float> values = preprocess(*img, e.config().ImageSize, e.config().Mean, e.config().Std);
  testsupport::TempDir tmp;
  // The values are written as raw floats of 4 bytes each, without a header, so the script has to
  // know the shape by itself.
  EXPECT_TRUE(WriteFile(tmp.Join("x.f32"),
                        std::string_view(reinterpret_cast<const char*>(values.data()), values.size() * 4))
                  .has_value());
  Result<std::string> out = ort::testing::RunPython(
      kScript,
      {"forward", Model(variant).dir + "/" + variant, "image", tmp.Join("x.f32"), std::to_string(e.Dim())});
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return ParseVector(out.value_or(""));
}

// numpy's unit vector of a text, from the tokenizer's encoding.
Vector TextReference(const Local& e, const std::string& text) {
  const std::string variant = e.Name();
  const std::string dir = Model(variant).dir + "/" + variant;
  // The engine does not expose its tokenizer, so an equal one is built from the same file and the
  // same token limit. A different limit would change the length of the lists.
  Result<embedding::BertWordPiece> tkz =
      embedding::NewBertWordPieceFromTokenizerJSON(dir + "/tokenizer.json", e.config().MaxTextTokens);
  EXPECT_TRUE(tkz.has_value());
  const embedding::Encoding enc = tkz->Encode(text);
  std::string rows;
  // One line per list, in a fixed order: ids, attention mask, token types. All three are written
  // even when the variant under test takes fewer inputs.
  for (const std::vector<int64_t>* list : {&enc.ids, &enc.attention_mask, &enc.token_types}) {
    for (int64_t v : *list) rows += std::to_string(v) + " ";
    rows += "\n";
  }
  testsupport::TempDir tmp;
  EXPECT_TRUE(WriteFile(tmp.Join("rows.txt"), rows).has_value());
  Result<std::string> out = ort::testing::RunPython(
      kScript, {"forward", dir, "text", tmp.Join("rows.txt"), std::to_string(e.Dim())});
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return ParseVector(out.value_or(""));
}

void ExpectVectorNear(const Vector& got, const Vector& want) {
  // The size check guards the indexing below. It ends only this helper, so the calling test goes
  // on after a mismatch.
  ASSERT_EQ(got.size(), want.size());
  // The tolerance leaves room for two implementations that round and sum floats differently. In a
  // unit vector of 512 values a typical entry is about 1/√512 ≈ 0.044, so 2e-5 is less than a
  // two-thousandth of it.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 2e-5) << "at " << i;
}

double Norm(const Vector& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

TEST(ClipEngineTest, UnifiedModelGivesTheReferenceVectors) {
  std::unique_ptr<Local> e = EngineFor("unified");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Name(), "unified");
  EXPECT_EQ(e->Dim(), 512);

  // The model takes token lists of exactly 52 and only the two configured
  // text inputs: any other shape or name would fail the run.
  const std::vector<std::string> texts = {"红色的车", "a blue sky over the sea"};
  Result<std::vector<Vector>> tv = e->EmbedTexts(texts, {});
  ASSERT_TRUE(tv.has_value()) << tv.error().message();
  ASSERT_EQ(tv->size(), 2u);
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    ASSERT_EQ((*tv)[i].size(), 512u);
    EXPECT_NEAR(Norm((*tv)[i]), 1.0, 1e-6);
    ExpectVectorNear((*tv)[i], TextReference(*e, texts[i]));
  }

  // Positions 0 and 2 show the same colour and must give exactly equal vectors, while position 1
  // must differ. The difference shows that the pixels reach the output and not just the
  // placeholder image.
  const std::vector<std::string> pictures = {PictureFile("red"), PictureFile("blue"), PictureFile("red"), Pattern()};
  Result<std::vector<Vector>> iv = e->EmbedImages(pictures, {});
  ASSERT_TRUE(iv.has_value()) << iv.error().message();
  ASSERT_EQ(iv->size(), 4u);
  EXPECT_EQ((*iv)[0], (*iv)[2]);
  EXPECT_NE((*iv)[0], (*iv)[1]);
  // Position 2 is left out because it was already found equal to position 0, and each reference
  // costs a Python run.
  for (size_t i : {0, 1, 3}) {
    SCOPED_TRACE(pictures[i]);
    EXPECT_NEAR(Norm((*iv)[i]), 1.0, 1e-6);
    ExpectVectorNear((*iv)[i], ImageReference(*e, pictures[i]));
  }
}

TEST(ClipEngineTest, SplitModelGivesTheReferenceVectors) {
  std::unique_ptr<Local> e = EngineFor("split");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->config().Mode, "split");
  EXPECT_EQ(e->Dim(), 8);
  // The text tower gives 16 values: the vector is the last 8.
  const std::vector<std::string> texts = {"the red car", "蓝色天空"};
  Result<std::vector<Vector>> tv = e->EmbedTexts(texts, {});
  ASSERT_TRUE(tv.has_value()) << tv.error().message();
  ExpectVectorNear((*tv)[0], TextReference(*e, texts[0]));
  ExpectVectorNear((*tv)[1], TextReference(*e, texts[1]));

  // The second picture differs from the first in colour, file format, size and aspect ratio, so
  // the comparison does not rest on one kind of input.
  const std::vector<std::string> pictures = {PictureFile("red"), PictureFile("blue", ".jpg", "1280x720")};
  Result<std::vector<Vector>> iv = e->EmbedImages(pictures, {});
  ASSERT_TRUE(iv.has_value()) << iv.error().message();
  ExpectVectorNear((*iv)[0], ImageReference(*e, pictures[0]));
  ExpectVectorNear((*iv)[1], ImageReference(*e, pictures[1]));
  EXPECT_NE((*iv)[0], (*iv)[1]);
}

TEST(ClipEngineTest, AWideOutputGivesItsLastValuesANarrowOneFails) {
  // The reference is asked for Dim() values as well, so the two sides agree only if the engine
  // cuts the wide output at the right end.
  std::unique_ptr<Local> wide = EngineFor("unified-wide");
  ASSERT_NE(wide, nullptr);
  const std::vector<std::string> pictures = {Pattern()};
  Result<std::vector<Vector>> iv = wide->EmbedImages(pictures, {});
  ASSERT_TRUE(iv.has_value()) << iv.error().message();
  ExpectVectorNear((*iv)[0], ImageReference(*wide, pictures[0]));

  // Building succeeds, since loading checks the names of inputs and outputs but not their width.
  // The shortfall of 256 against 512 appears only when a call reads the output, for images and
  // texts alike.
  std::unique_ptr<Local> narrow = EngineFor("unified-narrow");
  ASSERT_NE(narrow, nullptr);
  Result<std::vector<Vector>> bad = narrow->EmbedImages(pictures, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "clip: 模型输出维度 256 小于期望 512");
  const std::vector<std::string> texts = {"红色"};
  Result<std::vector<Vector>> bad_text = narrow->EmbedTexts(texts, {});
  ASSERT_FALSE(bad_text.has_value());
  EXPECT_EQ(bad_text.error().message(), "clip: 模型输出维度 256 小于期望 512");
}

TEST(ClipEngineTest, AFailedCallReturnsNothingAndLeavesTheEngineUsable) {
  std::unique_ptr<Local> e = EngineFor("unified");
  ASSERT_NE(e, nullptr);
  // An empty batch is a success with no vectors, not an error.
  Result<std::vector<Vector>> none = e->EmbedImages({}, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  const std::string red = PictureFile("red");
  const std::string gif = PictureFile("red", ".gif");
  // The first picture embeds without trouble before the GIF fails. Its vector must not come back:
  // the call returns only the error.
  const std::vector<std::string> with_gif = {red, gif, red};
  Result<std::vector<Vector>> bad = e->EmbedImages(with_gif, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), StartsWith("clip: 解码图片 " + gif + ": "));
  const std::vector<std::string> missing = {"/nonexistent/grid_001.jpg"};
  Result<std::vector<Vector>> unread = e->EmbedImages(missing, {});
  ASSERT_FALSE(unread.has_value());
  EXPECT_THAT(unread.error().message(), StartsWith("clip: 读取图片 /nonexistent/grid_001.jpg: "));

  // The same engine is used again on purpose, to show that neither failure above left anything
  // behind that changes a later result.
  const std::vector<std::string> just_red = {red};
  Result<std::vector<Vector>> again = e->EmbedImages(just_red, {});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ExpectVectorNear((*again)[0], ImageReference(*e, red));
}

TEST(ClipEngineTest, ACancelledContextEndsTheCallBeforeAnyDecoding) {
  std::unique_ptr<Local> e = EngineFor("unified");
  ASSERT_NE(e, nullptr);
  CancelSource src;
  src.Cancel();
  // Decoding would fail on this path; the context is seen first.
  const std::vector<std::string> paths = {"/nonexistent/a.jpg"};
  Result<std::vector<Vector>> iv = e->EmbedImages(paths, src.context());
  ASSERT_FALSE(iv.has_value());
  // The context's own error comes back without the "clip: " prefix, so the comparison is with
  // ErrCanceled itself. The refusal after Close is wrapped and is tested with Is.
  EXPECT_TRUE(iv.error().SameAs(ErrCanceled)) << iv.error().message();
  const std::vector<std::string> texts = {"红色"};
  Result<std::vector<Vector>> tv = e->EmbedTexts(texts, src.context());
  ASSERT_FALSE(tv.has_value());
  EXPECT_TRUE(tv.error().SameAs(ErrCanceled)) << tv.error().message();
}

TEST(ClipEngineTest, CloseReleasesTheModelAndRefusesLaterCalls) {
  std::unique_ptr<Local> e = EngineFor("unified");
  ASSERT_NE(e, nullptr);
  const std::vector<std::string> texts = {"红色"};
  // A successful call first, so that the refusal further down can only come from Close.
  ASSERT_TRUE(e->EmbedTexts(texts, {}).has_value());
  ASSERT_TRUE(e->Close().has_value());
  Result<std::vector<Vector>> tv = e->EmbedTexts(texts, {});
  ASSERT_FALSE(tv.has_value());
  EXPECT_TRUE(Is(tv.error(), embedding::ErrEngineClosed));
  EXPECT_EQ(tv.error().message(), "clip: 引擎已关闭");
  // The picture is a real file, so that the failure expected next is not one of reading or
  // decoding.
  const std::vector<std::string> pictures = {PictureFile("red")};
  EXPECT_FALSE(e->EmbedImages(pictures, {}).has_value());
  // Closing a second time must succeed too.
  ASSERT_TRUE(e->Close().has_value());
}

TEST(ClipOutputTest, LastValuesTimesTheFloatReciprocalOfTheNorm) {
  const ort::Env& env = ort::testing::EnvForTesting();
  auto tensor = [&](std::vector<float> v) {
    // Copy is needed here: `v` is a parameter of the lambda and is gone once the tensor is
    // returned.
    return ort::Value::Copy(env, std::span<const float>(v), {1, static_cast<int64_t>(v.size())}).value();
  };
  // 1 / √10 rounded to float once, then each value times it: 3 gives
  // 0.94868326, where dividing by the norm in double gives 0.9486833.
  Result<Vector> v = internal::embeddingFromOutput(tensor({7, 1, 3}), 2);
  ASSERT_TRUE(v.has_value());
  EXPECT_THAT(*v, ElementsAre(0.31622776f, 0.94868326f));
  // Here `dim` equals the number of values, so nothing is cut off: the norm is 5, its reciprocal
  // 0.2, and the values become 0.6 and 0.8.
  Result<Vector> whole = internal::embeddingFromOutput(tensor({3, 4}), 2);
  ASSERT_TRUE(whole.has_value());
  EXPECT_THAT(*whole, ElementsAre(0.6f, 0.8f));
  // The 5 lies outside the last two values and must not count towards the norm. What remains is
  // all zeros, which has to come back as zeros and not as NaN.
  Result<Vector> zeros = internal::embeddingFromOutput(tensor({5, 0, 0}), 2);
  ASSERT_TRUE(zeros.has_value());
  EXPECT_THAT(*zeros, ElementsAre(0.0f, 0.0f));

  Result<Vector> short_out = internal::embeddingFromOutput(tensor({1, 2}), 3);
  ASSERT_FALSE(short_out.has_value());
  EXPECT_EQ(short_out.error().message(), "clip: 模型输出维度 2 小于期望 3");
  // Three values are enough for a `dim` of 2, so only the element type can cause the failure.
  const std::vector<int64_t> ints = {1, 2, 3};
  ort::Value int_out = ort::Value::Copy(env, std::span<const int64_t>(ints), {1, 3}).value();
  Result<Vector> wrong = internal::embeddingFromOutput(int_out, 2);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "clip: 模型输出数据类型异常");
}

// A copy of a generated model directory, for tests that change one thing.
struct ModelCopy {
  explicit ModelCopy(const std::string& variant) {
    dir = root.Join(variant);
    // Changes go to this copy, because the generated directory is shared by all tests in the
    // process. Without the recursive option, only the files directly in the directory are copied.
    std::filesystem::copy(Model(variant).dir + "/" + variant, dir);
    cfg = ConfigFor(variant);
    // Points the configuration at the copy: the cache root becomes the temporary directory, and
    // ClipModel is still the variant, so NewLocal resolves to `dir`.
    cfg.ClipCacheDir = root.path();
  }
  void Write(const std::string& name, const std::string& content) const {
    ASSERT_TRUE(WriteFile(dir + "/" + name, content).has_value());
  }
  void Remove(const std::string& name) const { std::filesystem::remove(dir + "/" + name); }
  // config.json with `from` replaced by `to`.
  void EditConfig(const std::string& from, const std::string& to) const {
    std::string text = ReadFile(dir + "/config.json").value();
    // Without this check an edit that matches nothing would leave the configuration intact, and
    // the case would fail later with a less helpful message.
    ASSERT_THAT(text, HasSubstr(from));
    Write("config.json", strings::ReplaceAll(text, from, to));
  }

  testsupport::TempDir root;
  std::string dir;
  config::Config cfg;
};

TEST(NewClipTest, EachMissingPieceHasItsMessage) {
  struct Case {
    std::string name;
    std::string variant;
    std::function<void(ModelCopy&)> change;
    std::string want;  // {dir} is the model directory; "…" at the end: a prefix
  };
  // Each case breaks one thing in an otherwise working setup, so the message shows which step of
  // NewLocal noticed it. The unknown text input is caught while the session is loaded, because
  // this model has no input of that name; the placeholder text is not reached.
  const Case cases[] = {
      {"NoModelDirectory", "unified", [](ModelCopy& m) { std::filesystem::remove_all(m.dir); },
       "clip: 模型尚未就绪（{dir}）: open {dir}/config.json: no such file or directory"
       "（可在面板预下载，或运行 tavik doctor --fix）"},
      {"BadConfig", "unified", [](ModelCopy& m) { m.EditConfig("\"dim\": 512", "\"dim\": 0"); },
       "clip: 模型尚未就绪（{dir}）: config.json 缺少有效 dim（可在面板预下载，或运行 tavik doctor --fix）"},
      {"NoLibrary", "unified", [](ModelCopy& m) { m.cfg.EmbedOnnxLib = "/nonexistent/libonnxruntime.so"; },
       "clip: 缺少 AI 推理库 onnxruntime（/nonexistent/libonnxruntime.so）：运行 tavik doctor --fix，或设 "
       "TAVIK_EMBED_ONNX_LIB"},
      {"NoTokenizer", "unified", [](ModelCopy& m) { m.Remove("tokenizer.json"); },
       "clip: 加载分词器: wordpiece: 读 tokenizer.json: …"},
      {"UnifiedFileMissing", "unified", [](ModelCopy& m) { m.Remove("model_quantized.onnx"); },
       "clip: 装载单图模型 model_quantized.onnx: …"},
      {"UnifiedOutputMisnamed", "unified",
       [](ModelCopy& m) { m.EditConfig("\"text_embeds\"", "\"pooled\""); },
       "clip: 装载单图模型 model_quantized.onnx: 模型缺少输出 \"pooled\""},
      {"UnifiedTextInputUnknown", "unified",
       [](ModelCopy& m) { m.EditConfig("\"attention_mask\"", "\"position_ids\""); },
       "clip: 装载单图模型 model_quantized.onnx: 模型缺少输入 \"position_ids\""},
      {"SplitTextTowerMissing", "split", [](ModelCopy& m) { m.Remove("text.onnx"); },
       "clip: 加载文本编码模型 text.onnx: …"},
      {"SplitVisionTowerNotAModel", "split", [](ModelCopy& m) { m.Write("vision.onnx", "not a model"); },
       "clip: 加载画面编码模型 vision.onnx: …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelCopy m(c.variant);
    c.change(m);
    Result<std::unique_ptr<Local>> e = NewLocal(m.cfg);
    ASSERT_FALSE(e.has_value());
    // The directory is temporary and known only at run time, so the table holds a marker that is
    // filled in here.
    const std::string want = strings::ReplaceAll(c.want, "{dir}", m.dir);
    if (want.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so cutting three bytes leaves exactly the prefix
      // to compare. It stands for text that comes from the runtime or the system.
      EXPECT_THAT(e.error().message(), StartsWith(want.substr(0, want.size() - 3)));
    } else {
      EXPECT_EQ(e.error().message(), want);
    }
  }
}

TEST(NewClipTest, ATextInputTheEngineCannotFillFailsTheBuild) {
  // The model does take "position_ids", but the engine has no list for it:
  // building the placeholder text finds out.
  Result<std::unique_ptr<Local>> e = NewLocal(ConfigFor("unified-positions"));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "clip: 不支持的文本输入 \"position_ids\"");
}

TEST(NewClipTest, TheDefaultModelLivesInTheDataDirectory) {
  // Model id and cache root are left unset so that the defaults apply. The test reads the resolved
  // directory from the error message, so it needs a machine without the default model in its data
  // directory.
  config::Config cfg;
  cfg.EmbedOnnxLib = ort::testing::LibraryPathForTesting();
  Result<std::unique_ptr<Local>> e = NewLocal(cfg);
  ASSERT_FALSE(e.has_value());
  // The closing full-width bracket is part of the pattern, which shows that the path ends with the
  // model id.
  EXPECT_THAT(e.error().message(), HasSubstr("/models/clip/chinese-clip-vit-b-16）"));
  EXPECT_THAT(DefaultCacheDir(), EndsWith("/.tavik/models/clip"));
}

TEST(ClipFromConfigTest, BackendChoosesTheEngine) {
  // Everything but the backend is valid from the start, so each outcome below follows from
  // ClipBackend alone until the model id is changed.
  config::Config cfg = ConfigFor("unified");
  for (const char* off : {"", "off"}) {
    cfg.ClipBackend = off;
    Result<std::unique_ptr<embedding::VisualEmbedder>> e = FromConfig(cfg);
    ASSERT_TRUE(e.has_value()) << off;
    EXPECT_EQ(*e, nullptr) << off;
  }
  // The capital letter matters: the backend is compared exactly, so this counts as unknown.
  cfg.ClipBackend = "Local";
  Result<std::unique_ptr<embedding::VisualEmbedder>> unknown = FromConfig(cfg);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "clip: 未知后端 \"Local\"（可选 off/local）");

  cfg.ClipBackend = "local";
  Result<std::unique_ptr<embedding::VisualEmbedder>> local = FromConfig(cfg);
  ASSERT_TRUE(local.has_value()) << local.error().message();
  ASSERT_NE(*local, nullptr);
  EXPECT_EQ((*local)->Name(), "unified");
  ASSERT_TRUE((*local)->Close().has_value());

  // A backend that is switched on but cannot be built must give an error, not the null engine that
  // stands for "off".
  cfg.ClipModel = "not-installed";
  Result<std::unique_ptr<embedding::VisualEmbedder>> missing = FromConfig(cfg);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), StartsWith("clip: 模型尚未就绪（"));
}

// The vectors of the pictures and texts of the concurrency tests, one by
// one on a fresh engine.
struct Workload {
  // These initialisers run before the constructor's body, so the pictures exist by the time they
  // are embedded.
  std::vector<std::string> pictures = {PictureFile("red"), PictureFile("blue"), Pattern()};
  std::vector<std::string> texts = {"红色的车", "a blue sky", "海边的日落"};
  std::vector<Vector> images, text_vecs;

  explicit Workload(Local& e) {
    // Each element is passed as a span of length one, so every expected vector comes from a call
    // of its own. value() and at(0) throw if a call fails, which ends the test early.
    for (const std::string& p : pictures) images.push_back(e.EmbedImages({&p, 1}, {}).value().at(0));
    for (const std::string& t : texts) text_vecs.push_back(e.EmbedTexts({&t, 1}, {}).value().at(0));
  }
};

TEST(ClipEngineConcurrencyTest, ParallelCallsGiveTheVectorsOfSingleCalls) {
  for (const char* variant : {"unified", "split"}) {
    SCOPED_TRACE(variant);
    std::unique_ptr<Local> e = EngineFor(variant);
    ASSERT_NE(e, nullptr);
    const Workload w(*e);
    // Six callers wait for one another here, so their first calls start close together and
    // overlap.
    std::latch go(6);
    // Declared after the engine, the workload and the latch, so it is destroyed first. Its
    // destructor joins the threads while everything they refer to still exists.
    std::vector<std::jthread> callers;
    for (int t = 0; t < 6; ++t) {
      callers.emplace_back([&, t] {
        go.arrive_and_wait();
        for (int i = 0; i < 4; ++i) {
          // Each thread alternates between images and texts, and neighbours are out of step:
          // thread 0 starts with images, thread 1 with texts. At any value of i, three threads
          // embed images and three embed texts.
          if ((t + i) % 2 == 0) {
            Result<std::vector<Vector>> iv = e->EmbedImages(w.pictures, {});
            ASSERT_TRUE(iv.has_value()) << iv.error().message();
            // Exact equality, not a tolerance: running in parallel must not change a single bit of
            // a vector.
            EXPECT_EQ(*iv, w.images);
          } else {
            Result<std::vector<Vector>> tv = e->EmbedTexts(w.texts, {});
            ASSERT_TRUE(tv.has_value()) << tv.error().message();
            EXPECT_EQ(*tv, w.text_vecs);
          }
        }
      });
    }
  }
}

TEST(ClipEngineConcurrencyTest, CallsRacingCloseFinishOrAreRefused) {
  std::unique_ptr<Local> first = EngineFor("unified");
  ASSERT_NE(first, nullptr);
  // The expected vectors come from another engine of the same variant, so the comparison also
  // requires that two engines agree exactly.
  const Workload w(*first);
  for (int round = 0; round < 3; ++round) {
    std::unique_ptr<Local> e = EngineFor("unified");
    ASSERT_NE(e, nullptr);
    std::atomic<int> ok = 0;
    // Four callers plus the test's own thread, which arrives last or waits like the others before
    // it goes on to Close.
    std::latch go(5);
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        go.arrive_and_wait();
        for (int i = 0; i < 6; ++i) {
          Result<std::vector<Vector>> got =
              t % 2 == 0 ? e->EmbedImages(w.pictures, {}) : e->EmbedTexts(w.texts, {});
          if (!got) {
            // The closed engine is the only accepted reason for a failure. Any other error would
            // mean that Close disturbed a call already under way.
            EXPECT_TRUE(Is(got.error(), embedding::ErrEngineClosed)) << got.error().message();
            continue;
          }
          ++ok;
          EXPECT_EQ(*got, t % 2 == 0 ? w.images : w.text_vecs);
        }
      });
    }
    go.arrive_and_wait();
    // The pauses of 0, 5 and 10 ms let Close fall at different points of the callers' work.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
    ASSERT_TRUE(e->Close().has_value());
    // Destroying the threads joins them, so the counter is final when it is read and no caller is
    // left when the engine goes.
    callers.clear();
    // Four threads with six calls each make 24 at most. No minimum is asked for, because timing
    // decides how many calls get in before Close.
    EXPECT_LE(ok.load(), 24);
  }
}

}  // namespace
}  // namespace tavik::clip
