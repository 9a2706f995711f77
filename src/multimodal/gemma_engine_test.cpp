/*
 * Builds engines from settings and model directories, some of them damaged on purpose, and checks
 * what construction and the embedding calls give back. Failures are compared by message text,
 * since the messages tell the user which file or setting is wrong. Vectors are compared with
 * references made from a prompt, a list of token ids or a picture, so a change in prompt wording
 * or token layout shows up as a numeric difference. Tower tests change the files before the engine
 * is built, because the media it embeds are fixed at construction. Working calls come before
 * Close, as later ones are refused.
 */
#include "multimodal/gemma_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "embedding/text.h"
#include "multimodal/gemma_test_support.h"
#include "multimodal/gemma_text.h"

namespace tavik::multimodal {
namespace {

using embedding::Medium;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;
using namespace testing_support;

// Each case harms a fresh model copy in one way. NewGemma stops at the first failure, so a case
// must leave the checks before its own satisfied: the tokenizer case, for example, keeps the
// backbone file, or it would get the "not ready" message instead.
TEST(NewGemmaTest, EachMissingPieceHasItsMessage) {
  struct Case {
    std::string name;
    std::function<void(ModelCopy&)> change;
    std::string want;  // {dir} is the model directory; "…" at the end: a prefix
  };
  const Case cases[] = {
      {"DimensionBeyondTheModel", [](ModelCopy& m) { m.cfg.MultimodalDim = 769; },
       "multimodal: 输出维度 769 超过模型的 768 维（MultimodalDim 取 1 到 768，0 表示 256）"},
      {"NoBackbone", [](ModelCopy& m) { m.Remove("model.onnx"); },
       "multimodal: 模型尚未就绪（{dir}）: 请在面板下载或运行 tavik doctor --fix"},
      {"NoDirectory", [](ModelCopy& m) { std::filesystem::remove_all(m.dir); },
       "multimodal: 模型尚未就绪（{dir}）: 请在面板下载或运行 tavik doctor --fix"},
      {"NoTokenizer", [](ModelCopy& m) { m.Remove("tokenizer.json"); },
       "multimodal: 模型文件不完整，缺 {dir}/tokenizer.json（请在面板重新下载或运行 tavik doctor --fix）"},
      {"NoBackboneData", [](ModelCopy& m) { m.Remove("model.onnx_data"); },
       "multimodal: 模型文件不完整，缺 {dir}/model.onnx_data（请在面板重新下载或运行 tavik doctor --fix）"},
      // The first candidate present is the one used, and its own data must be there.
      {"PreferredBackboneWithEmptyData",
       [](ModelCopy& m) {
         // The graph is a valid copy, so only the empty data file can fail the build. The intact
         // model.onnx and its data stay beside it, which shows that the engine does not fall back
         // to a later candidate.
         m.Write("model_q4.onnx", ReadFile(m.dir + "/model.onnx").value());
         // An empty file gets the same message as a missing one.
         m.Write("model_q4.onnx_data", "");
       },
       "multimodal: 模型文件不完整，缺 {dir}/model_q4.onnx_data（请在面板重新下载或运行 tavik doctor "
       "--fix）"},
      {"TokenizerNotJSON", [](ModelCopy& m) { m.Write("tokenizer.json", "{\"model\":"); },
       "multimodal: 解析 tokenizer.json: …"},
      {"BackboneNotAModel", [](ModelCopy& m) { m.Write("model.onnx", "not a model"); },
       "multimodal: 创建文本会话失败 ({dir}/model.onnx): …"},
      {"BackboneOfAnotherShape",
       [](ModelCopy& m) { m.Write("model.onnx", ReadFile(m.dir + "/vision_encoder_q4.onnx").value()); },
       "multimodal: 创建文本会话失败 ({dir}/model.onnx): …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case keeps the damage of one from reaching the next.
    ModelCopy m("tiny");
    c.change(m);
    Result<std::unique_ptr<GemmaEngine>> e = NewGemma(m.cfg);
    ASSERT_FALSE(e.has_value());
    // The directory is known only once the copy exists, so the table holds {dir} and the path is
    // filled in here.
    const std::string want = strings::ReplaceAll(c.want, "{dir}", m.dir);
    if (want.ends_with("…")) {
      // The ellipsis is one character but three bytes in UTF-8, and substr counts bytes, hence the
      // 3. What follows the prefix is the underlying parser's or runtime's own text, which the
      // test does not pin down.
      EXPECT_THAT(e.error().message(), StartsWith(want.substr(0, want.size() - 3)));
    } else {
      EXPECT_EQ(e.error().message(), want);
    }
  }
}

// The name is the configured model, then a dash, the dimension and "d": "custom" with 512 gives
// "custom-512d". Two settings with different dimensions therefore give different names.
TEST(NewGemmaTest, DimensionAndNameFromTheSettings) {
  struct Case {
    int64_t dim;
    std::string model;
    int want_dim;
    std::string want_name;
  };
  // Zero and negative dimensions both fall back to 256, and an empty model name to
  // "embeddinggemma-2". 768 is the largest accepted value; 769 is refused in the test above.
  const Case cases[] = {{0, "", 256, "embeddinggemma-2-256d"},
                        {-3, "", 256, "embeddinggemma-2-256d"},
                        {128, "", 128, "embeddinggemma-2-128d"},
                        {768, "embeddinggemma-2", 768, "embeddinggemma-2-768d"},
                        {512, "custom", 512, "custom-512d"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dim);
    config::Config cfg = ConfigFor("tiny");
    cfg.MultimodalDim = c.dim;
    cfg.MultimodalModel = c.model;
    std::unique_ptr<GemmaEngine> e = EngineFor(cfg);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Dim(), c.want_dim);
    EXPECT_EQ(e->Name(), c.want_name);
    // A real query shows that the vectors have the configured length, not just that Dim() reports
    // it.
    Result<Vector> v = e->EmbedQuery("维度", {});
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(v->size(), static_cast<size_t>(c.want_dim));
  }
  // DefaultCacheDir takes no settings, so the "custom" model of the last case has no effect on the
  // path.
  EXPECT_THAT(DefaultCacheDir(), EndsWith("/.tavik/models/multimodal/embeddinggemma-2"));
}

TEST(GemmaFromConfigTest, BackendChoosesTheEngine) {
  config::Config cfg = ConfigFor("tiny");
  for (const char* off : {"", "off"}) {
    cfg.MultimodalBackend = off;
    Result<std::unique_ptr<embedding::MultimodalEmbedder>> e = FromConfig(cfg);
    // Switched off is a success that holds a null pointer. Callers must test both the result and
    // the pointer before they use the engine.
    ASSERT_TRUE(e.has_value()) << off;
    EXPECT_EQ(*e, nullptr) << off;
  }
  // The capital G shows that the backend name is compared exactly, and the message quotes the
  // value as it was given.
  cfg.MultimodalBackend = "Gemma";
  Result<std::unique_ptr<embedding::MultimodalEmbedder>> unknown = FromConfig(cfg);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "multimodal: 未知后端 \"Gemma\"（可选 off/gemma）");

  cfg.MultimodalBackend = "gemma";
  Result<std::unique_ptr<embedding::MultimodalEmbedder>> built = FromConfig(cfg);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  ASSERT_NE(*built, nullptr);
  EXPECT_EQ((*built)->Name(), "embeddinggemma-2-256d");

  // With the backend chosen but no model there, the failure of NewGemma must come through. A null
  // engine here would look the same as "off" to the caller.
  cfg.MultimodalModelDir = "/nonexistent/gemma";
  Result<std::unique_ptr<embedding::MultimodalEmbedder>> missing = FromConfig(cfg);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), StartsWith("multimodal: 模型尚未就绪（/nonexistent/gemma）"));
}

TEST(GemmaTextEmbeddingTest, QueriesAndDocumentsAreTheirPromptsThroughTheBackbone) {
  std::unique_ptr<GemmaEngine> e = EngineFor("tiny");
  ASSERT_NE(e, nullptr);
  EXPECT_DOUBLE_EQ(e->SemanticMin(), 0.75);
  EXPECT_TRUE(e->Embeds(Medium::kText));

  // The outer spaces are deliberate: the expected prompts below have none, so the text must be
  // trimmed before it goes into the prompt.
  const std::string text = "  red car on the road  ";
  Result<Vector> q = e->EmbedQuery(text, {});
  ASSERT_TRUE(q.has_value()) << q.error().message();
  EXPECT_EQ(q->size(), 256u);
  EXPECT_NEAR(Norm(*q), 1.0, 1e-6);
  // The prompt is spelled out rather than taken from FormatQuery, so a change to the prompt
  // wording fails here instead of changing both sides alike.
  ExpectNear(*q, PromptReference(*e, "task: search result | query: red car on the road", 256));

  const std::vector<std::string> one = {text};
  Result<std::vector<Vector>> texts = e->EmbedTexts(one, {});
  ASSERT_TRUE(texts.has_value());
  // Exact equality, not nearness: EmbedTexts is EmbedQuery applied to each text, so the same input
  // must give the same values.
  EXPECT_EQ(texts->at(0), *q);

  Result<embedding::DocumentVectors> docs = e->EmbedDocuments(one, {});
  ASSERT_TRUE(docs.has_value());
  ASSERT_EQ(docs->at(0).size(), 1u);
  // The same text as a document goes in under another prompt, so its vector must differ from the
  // query's. Mixing up the two prompts would make them equal.
  EXPECT_NE(docs->at(0)[0], *q);
  ExpectNear(docs->at(0)[0], PromptReference(*e, "title: none | text: red car on the road", 256));

  // An empty query is the prefix alone.
  Result<Vector> empty = e->EmbedQuery("", {});
  ASSERT_TRUE(empty.has_value());
  ExpectNear(*empty, PromptReference(*e, "task: search result | query: ", 256));
}

TEST(GemmaTextEmbeddingTest, TheFullWidthKeepsEveryBackboneValue) {
  config::Config cfg = ConfigFor("tiny");
  // Both engines read the same model and differ only in the dimension, so any difference between
  // their vectors comes from the cut and the scaling.
  cfg.MultimodalDim = 768;
  std::unique_ptr<GemmaEngine> full = EngineFor(cfg);
  cfg.MultimodalDim = 64;
  std::unique_ptr<GemmaEngine> cut = EngineFor(cfg);
  ASSERT_TRUE(full && cut);
  Result<Vector> a = full->EmbedQuery("matryoshka", {});
  Result<Vector> b = cut->EmbedQuery("matryoshka", {});
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_EQ(a->size(), 768u);
  ASSERT_EQ(b->size(), 64u);
  const std::string prompt = FormatQuery("matryoshka");
  ExpectNear(*a, PromptReference(*full, prompt, 768));
  ExpectNear(*b, PromptReference(*cut, prompt, 64));
  // The short vector is the long one's start, scaled again.
  Vector start(a->begin(), a->begin() + 64);
  // The scaling of the long vector cancels out. If v is the backbone's output, the long vector
  // starts with v[0..63]/|v|, and scaling that start to unit length gives v[0..63]/|v[0..63]|,
  // which is what the short engine returns. The tolerance covers the rounding of scaling twice.
  ExpectNear(TruncateAndNormalize(start, 64), *b, 1e-6);
}

// A text without meaning keeps its place as an empty entry, so docs[i] still belongs to texts[i].
// Dropping the entry would shift the third text's vector onto the second.
TEST(GemmaTextEmbeddingTest, DocumentsWithoutMeaningGetNoVector) {
  std::unique_ptr<GemmaEngine> e = EngineFor("tiny");
  ASSERT_NE(e, nullptr);
  const std::vector<std::string> texts = {"first text here", "嗯", "third text"};
  // Checks the assumption the test rests on. If the rule for texts without meaning changes, this
  // line fails rather than the count further down.
  ASSERT_TRUE(embedding::IsZeroSemantic(texts[1]));
  Result<embedding::DocumentVectors> docs = e->EmbedDocuments(texts, {});
  ASSERT_TRUE(docs.has_value()) << docs.error().message();
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_EQ((*docs)[0].size(), 1u);
  EXPECT_TRUE((*docs)[1].empty());
  EXPECT_EQ((*docs)[2].size(), 1u);

  CancelSource src;
  // The source is cancelled before the call, so the check ahead of the first text already ends it,
  // and no partial result comes back.
  src.Cancel();
  Result<embedding::DocumentVectors> cancelled = e->EmbedDocuments(texts, src.context());
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().SameAs(ErrCanceled));
}

TEST(GemmaTextEmbeddingTest, LongTextsKeep4094ContentIds) {
  std::unique_ptr<GemmaEngine> e = EngineFor("tiny");
  ASSERT_NE(e, nullptr);
  // Every character falls back to its three bytes: 15000 content ids.
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "漢";
  // A tokenizer loaded separately from the same file gives the ids, so the expected sequence does
  // not depend on the engine under test.
  Result<BPETokenizer> tkz = LoadBPETokenizer(ModelDir("tiny") + "/tokenizer.json");
  ASSERT_TRUE(tkz.has_value());
  const std::vector<int32_t> ids = tkz->Encode(FormatQuery(text));
  // 4096 is the 4094 content ids that are kept plus two ids that are not content. The query prefix
  // counts as content too, so it takes some of the room the text would have.
  ASSERT_EQ(ids.size(), 4096u);
  Result<Vector> q = e->EmbedQuery(text, {});
  ASSERT_TRUE(q.has_value()) << q.error().message();
  // The reference runs exactly these ids, so a match means the engine cut the text at the same
  // point.
  ExpectNear(*q, IdsReference("tiny", ids, 256));
}

TEST(GemmaTextEmbeddingTest, TheRealGemma3TokenizerFeedsTheBackbone) {
  std::unique_ptr<GemmaEngine> e = EngineFor("gemma3");
  ASSERT_NE(e, nullptr);
  const std::string text = "视频里的红色汽车 driving along the coast, 2024年";
  Result<Vector> q = e->EmbedQuery(text, {});
  ASSERT_TRUE(q.has_value()) << q.error().message();
  // The ids come from the engine's own tokenizer, so this compares the way from ids to vector and
  // does not judge the ids themselves.
  ExpectNear(*q, IdsReference("gemma3", e->tokenizer().Encode(FormatQuery(text)), 256));

  // With the Gemma 3 vocabulary the media markers are added tokens only:
  // merged as text they would give many ids and no soft token, and the
  // picture's rows would land nowhere. The reference lays the ids out itself.
  const std::vector<std::string> pictures = {Picture("purple", "640x480")};
  Result<std::vector<Vector>> iv = e->EmbedImages(pictures, {});
  ASSERT_TRUE(iv.has_value()) << iv.error().message();
  ExpectNear((*iv)[0], ImageReference("gemma3", pictures[0], 256));
}

TEST(GemmaEngineTest, OneEngineServesAsEveryKindOfEngine) {
  // The shared pointers below all own this one object, which lives until the last of them is gone.
  std::shared_ptr<embedding::MultimodalEmbedder> mm = EngineFor("tiny");
  ASSERT_NE(mm, nullptr);
  std::shared_ptr<embedding::Embedder> text = mm;
  std::shared_ptr<embedding::VisualEmbedder> visual = mm;
  EXPECT_EQ(text->Name(), visual->Name());
  EXPECT_EQ(text->Dim(), visual->Dim());
  // The pointer is only an Embedder and the setting passed is 0, yet the engine's own 0.75 must
  // come out.
  EXPECT_DOUBLE_EQ(embedding::EffectiveSemanticMin(text.get(), 0), 0.75);
  const std::vector<std::string> q = {"sunset"};
  Result<std::vector<Vector>> by_visual = visual->EmbedTexts(q, {});
  Result<Vector> by_text = text->EmbedQuery("sunset", {});
  ASSERT_TRUE(by_visual.has_value() && by_text.has_value());
  EXPECT_EQ(by_visual->at(0), *by_text);
  const std::vector<std::string> pictures = {Picture("red")};
  EXPECT_TRUE(visual->EmbedImages(pictures, {}).has_value());
  // Closing through one role closes the engine for the others, since they are the same object. The
  // text role is refused right after.
  ASSERT_TRUE(visual->Close().has_value());
  EXPECT_FALSE(text->EmbedQuery("sunset", {}).has_value());
}

TEST(GemmaEngineTest, AClosedEngineAnswersEveryCallWithAnError) {
  std::unique_ptr<GemmaEngine> e = EngineFor("tiny");
  ASSERT_NE(e, nullptr);
  // A call that works first shows that the failures below come from Close and not from a broken
  // model.
  ASSERT_TRUE(e->EmbedQuery("before", {}).has_value());
  ASSERT_TRUE(e->Close().has_value());
  // A second Close succeeds and does nothing, so several owners may each close the engine.
  ASSERT_TRUE(e->Close().has_value());

  const std::vector<std::string> texts = {"after"};
  const std::vector<std::string> pictures = {Picture("red")};
  const std::vector<std::vector<float>> clips = {Tone(1, 440)};
  const embedding::AudioSpan spans[] = {{0, 1}};
  std::vector<Error> errors;
  errors.push_back(e->EmbedQuery("after", {}).error());
  errors.push_back(e->EmbedTexts(texts, {}).error());
  errors.push_back(e->EmbedDocuments(texts, {}).error());
  errors.push_back(e->EmbedImages(pictures, {}).error());
  errors.push_back(e->EmbedAudios(clips, {}).error());
  // The file does not exist, yet the expected error is the closed engine's. The closed check must
  // therefore come before the file is opened.
  errors.push_back(e->EmbedAudioFile("/nonexistent.wav", spans, {}).error());
  for (const Error& err : errors) {
    EXPECT_TRUE(Is(err, embedding::ErrEngineClosed)) << err.message();
    // The prefix appears once, whichever call was refused.
    EXPECT_EQ(err.message(), "multimodal: 引擎已关闭");
  }
}

TEST(GemmaTowerTest, AMissingTowerMeansThatMediumIsNotEmbedded) {
  ModelCopy m("tiny");
  // Graph and data file both go, so the tower counts as absent. With the graph left behind it
  // would be incomplete, which is logged as a warning.
  m.Remove("vision_encoder_q4.onnx");
  m.Remove("vision_encoder_q4.onnx_data");
  // The log capture must exist before the engine is built, because the towers are looked for and
  // opened during construction.
  CapturedLog log;
  std::unique_ptr<GemmaEngine> e = EngineFor(m.cfg);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->Embeds(Medium::kImage));
  EXPECT_TRUE(e->Embeds(Medium::kAudio));
  EXPECT_TRUE(e->Embeds(Medium::kText));
  // Nothing was there to open: no warning.
  EXPECT_TRUE(log.Records().empty());

  // Every picture of every video would otherwise get a vector that means
  // nothing; the call fails and says why.
  const std::vector<std::string> pictures = {Picture("red")};
  Result<std::vector<Vector>> iv = e->EmbedImages(pictures, {});
  ASSERT_FALSE(iv.has_value());
  EXPECT_EQ(iv.error().message(), "multimodal: 无法向量化图片: 模型目录 " + m.dir +
                                      " 中没有视觉塔（vision_encoder_q4.onnx 或 vision_encoder.onnx）");
  EXPECT_TRUE(e->EmbedQuery("text still works", {}).has_value());
  EXPECT_TRUE(e->EmbedAudios(std::vector<std::vector<float>>{Tone(0.5, 300)}, {}).has_value());
}

TEST(GemmaTowerTest, ATowerThatFailsToOpenIsLoggedAndNotUsed) {
  ModelCopy m("tiny");
  // The data file stays in place, so the tower looks complete and the failure comes from opening
  // the session.
  m.Write("vision_encoder_q4.onnx", "not a model");
  CapturedLog log;
  std::unique_ptr<GemmaEngine> e = EngineFor(m.cfg);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->Embeds(Medium::kImage));
  const std::vector<log::Record> records = log.Records();
  // Exactly one record: the broken vision tower warns, and the audio tower, which is intact, adds
  // nothing.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::kWarn);
  EXPECT_EQ(records[0].message, "multimodal: 视觉塔加载失败，相应媒体不做向量");
  ASSERT_GE(records[0].attrs.size(), 1u);
  EXPECT_EQ(records[0].attrs[0].key, "file");
  EXPECT_EQ(records[0].attrs[0].value.String(), m.dir + "/vision_encoder_q4.onnx");

  const std::vector<std::string> pictures = {Picture("red")};
  Result<std::vector<Vector>> iv = e->EmbedImages(pictures, {});
  ASSERT_FALSE(iv.has_value());
  EXPECT_THAT(iv.error().message(), StartsWith("multimodal: 无法向量化图片: 视觉塔 " + m.dir +
                                               "/vision_encoder_q4.onnx 加载失败: "));
}

TEST(GemmaTowerTest, TheSecondCandidateAndEitherDataFileServe) {
  // vision_encoder.onnx with only the other name's data file beside it.
  ModelCopy m("tiny");
  // Only the graph is renamed; its data file keeps the _q4 name.
  m.Rename("vision_encoder_q4.onnx", "vision_encoder.onnx");
  std::unique_ptr<GemmaEngine> e = EngineFor(m.cfg);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->Embeds(Medium::kImage));
  const std::vector<std::string> pictures = {Picture("blue")};
  Result<std::vector<Vector>> iv = e->EmbedImages(pictures, {});
  ASSERT_TRUE(iv.has_value()) << iv.error().message();

  // A tower without any data file is incomplete: warned about, not opened.
  ModelCopy bare("tiny");
  // The graph is still there, which separates this case from an absent tower: it warns, with a
  // message of its own that differs from the one for a failed opening.
  bare.Remove("audio_encoder_q4.onnx_data");
  CapturedLog log;
  std::unique_ptr<GemmaEngine> no_data = EngineFor(bare.cfg);
  ASSERT_NE(no_data, nullptr);
  EXPECT_FALSE(no_data->Embeds(Medium::kAudio));
  ASSERT_EQ(log.Records().size(), 1u);
  EXPECT_EQ(log.Records()[0].message, "multimodal: 音频塔不完整，相应媒体不做向量");
}

TEST(GemmaTowerTest, AudioSwitchedOffLeavesTheAudioTowerClosed) {
  config::Config cfg = ConfigFor("tiny");
  // The copy still has its audio tower, so the setting alone keeps audio out.
  cfg.MultimodalAudio = false;
  std::unique_ptr<GemmaEngine> e = EngineFor(cfg);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->Embeds(Medium::kAudio));
  EXPECT_TRUE(e->Embeds(Medium::kImage));
  const std::string want = "multimodal: 无法向量化音频: 音频向量未开启（MultimodalAudio 关闭）";
  Result<std::vector<Vector>> clips = e->EmbedAudios(std::vector<std::vector<float>>{Tone(1, 440)}, {});
  ASSERT_FALSE(clips.has_value());
  EXPECT_EQ(clips.error().message(), want);
  // The file is not even read.
  const embedding::AudioSpan spans[] = {{0, 1}};
  Result<std::vector<Vector>> file = e->EmbedAudioFile("/nonexistent.wav", spans, {});
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(), want);
}

}  // namespace
}  // namespace tavik::multimodal
