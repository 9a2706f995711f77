/*
 * Checks how the semantic floor is chosen and that one multimodal object works through each engine
 * interface. Small fakes return fixed vectors, one result per input, so the tests can check counts
 * and floors without a model. The fakes differ in which capabilities they inherit, and that is
 * what the dynamic casts under test look for.
 */
#include "embedding/engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tavik::embedding {
namespace {

// Not a SemanticMiner, so a configured 0 gives it the default floor.
class PlainText : public Embedder {
 public:
  int Dim() const override { return 3; }
  Result<DocumentVectors> EmbedDocuments(std::span<const std::string> texts,
                                         const Context&) const override {
    // One empty chunk list per text.
    return DocumentVectors(texts.size());
  }
  // Parentheses give three zeros, matching Dim(); braces would give a single value of 3.
  Result<Vector> EmbedQuery(std::string_view, const Context&) const override { return Vector(3); }
  std::string Name() const override { return "plain"; }
};

class MinedText : public PlainText, public SemanticMiner {
 public:
  double SemanticMin() const override { return 0.4; }
};

// A multimodal engine as the interfaces see it.
class FakeMultimodal final : public MultimodalEmbedder, public SemanticMiner {
 public:
  Result<void> Close() override {
    ++closes;
    return {};
  }
  // This one override answers for both the Embedder and the VisualEmbedder base, so the two views
  // cannot disagree.
  int Dim() const override { return 2; }
  Result<std::vector<Vector>> EmbedAudioFile(const std::string&, std::span<const AudioSpan> spans,
                                             const Context&) const override {
    return std::vector<Vector>(spans.size(), Vector{0, 1});
  }
  Result<std::vector<Vector>> EmbedAudios(std::span<const std::vector<float>> clips,
                                          const Context&) const override {
    return std::vector<Vector>(clips.size(), Vector{0, 1});
  }
  Result<DocumentVectors> EmbedDocuments(std::span<const std::string> texts,
                                         const Context&) const override {
    // Each text gets a list holding a single chunk vector.
    return DocumentVectors(texts.size(), {Vector{1, 0}});
  }
  Result<std::vector<Vector>> EmbedImages(std::span<const std::string> paths,
                                          const Context&) const override {
    return std::vector<Vector>(paths.size(), Vector{1, 1});
  }
  Result<Vector> EmbedQuery(std::string_view, const Context&) const override { return Vector{1, 0}; }
  Result<std::vector<Vector>> EmbedTexts(std::span<const std::string> texts,
                                         const Context&) const override {
    return std::vector<Vector>(texts.size(), Vector{1, 0});
  }
  std::string Name() const override { return "gemma-256"; }
  // Differs from the default 0.4, so a result of 0.75 can only have come from the engine.
  double SemanticMin() const override { return 0.75; }
  bool Embeds(Medium) const override { return true; }

  int closes = 0;
};

TEST(EffectiveSemanticMinTest, ConfiguredFloorFirstThenTheEngines) {
  PlainText plain;
  MinedText mined;
  FakeMultimodal multimodal;
  struct Case {
    const Embedder* engine;
    double configured;
    double want;
  };
  // By row: a floor above 0 wins over any engine, one below 0 becomes 0 whatever its size, and 0
  // leaves the choice to the engine or the default.
  const Case cases[] = {
      {&mined, 0.2, 0.2},   {&multimodal, 0.2, 0.2}, {nullptr, 0.2, 0.2},
      {&mined, -1, 0},      {&multimodal, -1, 0},    {nullptr, -0.5, 0},
      {&mined, 0, 0.4},     {&multimodal, 0, 0.75},  {&plain, 0, 0.4},
      {nullptr, 0, 0.4},
  };
  for (const Case& c : cases) {
    // The engine may be null here, so its name is read only after a test.
    SCOPED_TRACE(testing::Message() << (c.engine ? c.engine->Name() : "none") << " " << c.configured);
    EXPECT_DOUBLE_EQ(EffectiveSemanticMin(c.engine, c.configured), c.want);
  }
}

TEST(EngineInterfacesTest, OneMultimodalObjectServesAsEveryKindOfEngine) {
  auto engine = std::make_shared<FakeMultimodal>();
  // The three pointers share ownership of one object and differ only in the base they show.
  std::shared_ptr<Embedder> text = engine;
  std::shared_ptr<VisualEmbedder> visual = engine;
  std::shared_ptr<MultimodalEmbedder> multimodal = engine;

  EXPECT_EQ(text->Name(), "gemma-256");
  EXPECT_EQ(visual->Name(), "gemma-256");
  EXPECT_EQ(text->Dim(), visual->Dim());
  const std::string texts[] = {"a", "b"};
  EXPECT_EQ(text->EmbedDocuments(texts, {})->size(), 2u);
  EXPECT_EQ(visual->EmbedTexts(texts, {})->size(), 2u);
  const AudioSpan spans[] = {{0, 1}, {1, 2}, {2, 3}};
  EXPECT_EQ(multimodal->EmbedAudioFile("a.wav", spans, {})->size(), 3u);
  // The capabilities are found from any of the three views.
  EXPECT_NE(dynamic_cast<Closer*>(text.get()), nullptr);
  // The cast goes sideways from the Embedder base to SemanticMiner, which works because the object
  // behind it inherits both.
  EXPECT_DOUBLE_EQ(EffectiveSemanticMin(text.get(), 0), 0.75);
  // VisualEmbedder is itself a Closer, so Close needs no cast here, unlike through the Embedder
  // view.
  ASSERT_TRUE(visual->Close().has_value());
  EXPECT_EQ(engine->closes, 1);
}

}  // namespace
}  // namespace tavik::embedding
