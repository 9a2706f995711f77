// Images and audio through the towers and the backbone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "multimodal/gemma_engine.h"
#include "multimodal/gemma_test_support.h"

namespace tavik::multimodal {
namespace {

using testing::StartsWith;
using namespace testing_support;

// The soft token counts follow from the resized picture, one token for 48 x 48 pixels: 912 / 48 =
// 19 and 672 / 48 = 14 give 266, and 1488 x 48 gives 31 x 1. That is nine patches to a token, as
// 2394 / 9 = 266.
TEST(GemmaImageEmbeddingTest, PicturesRunTheirSoftTokensThroughTheBackbone) {
  std::unique_ptr<GemmaEngine> e = EngineFor("tiny");
  ASSERT_NE(e, nullptr);
  // 320 x 240 becomes 912 x 672: 2394 patches, 266 soft tokens; 1920 x 1080
  // 264; a strip of 4000 x 10 becomes 1488 x 48, 31.
  const std::vector<std::string> pictures = {Picture("red"), Picture("blue"), Picture("red"),
                                             Picture("green", "1920x1080", ".jpg"),
                                             Picture("yellow", "4000x10")};
  Result<std::vector<Vector>> iv = e->EmbedImages(pictures, {});
  ASSERT_TRUE(iv.has_value()) << iv.error().message();
  ASSERT_EQ(iv->size(), pictures.size());
  // The same picture at places 0 and 2 must give identical values, so nothing of the blue one run
  // between them may carry over. The loop below leaves out place 2 for that reason.
  EXPECT_EQ((*iv)[0], (*iv)[2]);
  EXPECT_NE((*iv)[0], (*iv)[1]);
  for (size_t i : {0, 1, 3, 4}) {
    SCOPED_TRACE(pictures[i]);
    EXPECT_EQ((*iv)[i].size(), 256u);
    EXPECT_NEAR(Norm((*iv)[i]), 1.0, 1e-6);
    ExpectNear((*iv)[i], ImageReference("tiny", pictures[i], 256));
  }
}

TEST(GemmaImageEmbeddingTest, PictureFailuresEndTheCallWithoutVectors) {
  std::unique_ptr<GemmaEngine> e = EngineFor("tiny");
  ASSERT_NE(e, nullptr);
  const std::string gif = Picture("red", "64x64", ".gif");
  // The good picture comes first, so its vector is already computed when the second fails. The
  // call still returns only the error.
  const std::vector<std::string> paths = {Picture("red"), gif};
  Result<std::vector<Vector>> iv = e->EmbedImages(paths, {});
  ASSERT_FALSE(iv.has_value());
  EXPECT_THAT(iv.error().message(), StartsWith("multimodal: 解码图片 " + gif + ": "));

  CancelSource src;
  src.Cancel();
  const std::vector<std::string> missing = {"/nonexistent/grid_001.jpg"};
  // The path does not exist, but the cancellation is reported, because the context is checked
  // before the file is read. The same path with a live context gives the read error below.
  Result<std::vector<Vector>> cancelled = e->EmbedImages(missing, src.context());
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().SameAs(ErrCanceled)) << cancelled.error().message();
  Result<std::vector<Vector>> unread = e->EmbedImages(missing, {});
  ASSERT_FALSE(unread.has_value());
  EXPECT_THAT(unread.error().message(), StartsWith("multimodal: 读取图片 /nonexistent/grid_001.jpg: "));
}

TEST(GemmaAudioEmbeddingTest, ClipsRunTheirSoftTokensThroughTheBackbone) {
  std::unique_ptr<GemmaEngine> e = EngineFor("tiny");
  ASSERT_NE(e, nullptr);
  // 1 s: 99 frames, 25 soft tokens; 100 samples are padded to 321 (1 soft
  // token); an empty clip is padded silence.
  const std::vector<std::vector<float>> clips = {
      Tone(1, 440), Tone(1, 1000), Tone(100.0 / 16000, 440), {}, Tone(1, 440)};
  Result<std::vector<Vector>> av = e->EmbedAudios(clips, {});
  ASSERT_TRUE(av.has_value()) << av.error().message();
  ASSERT_EQ(av->size(), clips.size());
  // Equal clips at the two ends of the list give equal vectors, whatever ran between them, so the
  // loop below can leave out place 4.
  EXPECT_EQ((*av)[0], (*av)[4]);
  EXPECT_NE((*av)[0], (*av)[1]);
  for (size_t i : {0, 1, 2, 3}) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(Norm((*av)[i]), 1.0, 1e-6);
    ExpectNear((*av)[i], AudioReference("tiny", clips[i], 256));
  }
}

TEST(GemmaAudioEmbeddingTest, FileSpansAreCutFromTheSamples) {
  std::unique_ptr<GemmaEngine> e = EngineFor("tiny");
  ASSERT_NE(e, nullptr);
  Result<std::string> wav =
      testsupport::ToneWav({.seconds = 2, .sample_rate = 16000, .channels = 1, .frequency = 523});
  ASSERT_TRUE(wav.has_value()) << wav.error().message();
  Result<std::vector<float>> samples = ReadPCMFile(*wav);
  ASSERT_TRUE(samples.has_value());
  // Two seconds at 16000 samples each. The slices below use fixed offsets and would run outside
  // the vector if the count were smaller.
  ASSERT_EQ(samples->size(), 32000u);
  auto slice = [&](size_t from, size_t to) {
    return std::vector<float>(samples->begin() + from, samples->begin() + to);
  };
  // A negative start counts from 0; a span past the end keeps what is
  // inside; one ending before it starts is silence.
  const embedding::AudioSpan spans[] = {{0.5, 1.25}, {-1, 0.5}, {1.5, 9}, {1.0, 0.5}};
  const std::vector<std::vector<float>> want_clips = {
      slice(8000, 20000), slice(0, 8000), slice(24000, 32000), {}};
  Result<std::vector<Vector>> got = e->EmbedAudioFile(*wav, spans, {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  Result<std::vector<Vector>> want = e->EmbedAudios(want_clips, {});
  ASSERT_TRUE(want.has_value());
  // Compared as whole lists, which checks the order and number of the vectors along with their
  // values.
  EXPECT_EQ(*got, *want);

  Result<std::vector<Vector>> missing = e->EmbedAudioFile("/nonexistent/a.wav", spans, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), StartsWith("multimodal: 打开音频文件 /nonexistent/a.wav: "));
}

TEST(GemmaTowerOutputTest, OutputsThatBreakTheContractAreRefused) {
  struct Case {
    std::string variant;
    bool image;
    std::string want;
  };
  // The expected counts belong to the inputs used below: 266 soft tokens for the red picture, 25
  // for one second of sound. The narrow towers return the right number of rows, but 256 values
  // wide instead of kFeatureWidth, 512.
  const Case cases[] = {
      {"fixed-t", true, "multimodal: image 塔输出 4 个 token 与预期 266 不符（模型与处理器约定不匹配）"},
      {"fixed-t", false, "multimodal: audio 塔输出 4 个 token 与预期 25 不符（模型与处理器约定不匹配）"},
      {"narrow", true, "multimodal: image 塔输出形状异常 [266 256]"},
      {"narrow", false, "multimodal: audio 塔输出形状异常 [25 256]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant + (c.image ? " image" : " audio"));
    std::unique_ptr<GemmaEngine> e = EngineFor(c.variant);
    // The engine builds with such a tower; the mismatch is found only when a tower output is
    // checked during a call.
    ASSERT_NE(e, nullptr);
    Result<std::vector<Vector>> got = c.image
                                          ? e->EmbedImages(std::vector<std::string>{Picture("red")}, {})
                                          : e->EmbedAudios(std::vector<std::vector<float>>{Tone(1, 440)}, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
    // The engine stays usable.
    EXPECT_TRUE(e->EmbedQuery("still here", {}).has_value());
  }
}

// The vectors of one query, one picture and one clip, each on its own.
struct Workload {
  // The inputs must stay declared above the vectors. Members are initialised in the order of
  // declaration, and the constructor reads query, pictures and clips to compute q, image and
  // audio.
  std::string query = "并发 concurrency";
  std::vector<std::string> pictures = {Picture("red")};
  std::vector<std::vector<float>> clips = {Tone(0.5, 440)};
  Vector q, image, audio;

  explicit Workload(const GemmaEngine& e)
      : q(e.EmbedQuery(query, {}).value()),
        image(e.EmbedImages(pictures, {}).value().at(0)),
        audio(e.EmbedAudios(clips, {}).value().at(0)) {}

  // One call of kind `k`: its vector, or the engine's error.
  Result<Vector> Call(const GemmaEngine& e, int k) const {
    // Consecutive values of k go round the three media, so a caller that counts up mixes them.
    switch (k % 3) {
      case 0:
        return e.EmbedQuery(query, {});
      case 1: {
        Result<std::vector<Vector>> v = e.EmbedImages(pictures, {});
        if (!v) return Fail(v.error());
        return v->at(0);
      }
      default: {
        Result<std::vector<Vector>> v = e.EmbedAudios(clips, {});
        if (!v) return Fail(v.error());
        return v->at(0);
      }
    }
  }
  // Must pair k with the media in the same way as Call, or results would be compared with another
  // medium's vector.
  const Vector& Want(int k) const { return k % 3 == 0 ? q : k % 3 == 1 ? image : audio; }
};

TEST(GemmaEngineConcurrencyTest, ParallelCallsOfEveryMediumGiveTheirSingleVectors) {
  std::unique_ptr<GemmaEngine> e = EngineFor("tiny");
  ASSERT_NE(e, nullptr);
  const Workload w(*e);
  // The count equals the number of threads, so the first calls start together and really compete
  // for the engine.
  std::latch go(6);
  // Declared after the engine, the workload and the latch, so the threads are joined before what
  // they refer to is destroyed.
  std::vector<std::jthread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < 3; ++i) {
        // Three steps take each thread through all three media. At any step i the six values t + i
        // cover each medium twice, so different sessions are wanted at once.
        Result<Vector> v = w.Call(*e, t + i);
        ASSERT_TRUE(v.has_value()) << v.error().message();
        EXPECT_EQ(*v, w.Want(t + i));
      }
    });
  }
}

TEST(GemmaEngineConcurrencyTest, CallsRacingCloseFinishOrAreRefused) {
  // This engine stays open and supplies the expected vectors; the engines of the rounds are the
  // ones that get closed.
  std::unique_ptr<GemmaEngine> first = EngineFor("tiny");
  ASSERT_NE(first, nullptr);
  const Workload w(*first);
  for (int round = 0; round < 3; ++round) {
    std::unique_ptr<GemmaEngine> e = EngineFor("tiny");
    ASSERT_NE(e, nullptr);
    // Four callers and the closing thread itself.
    std::latch go(5);
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        go.arrive_and_wait();
        for (int i = 0; i < 4; ++i) {
          Result<Vector> v = w.Call(*e, t + i);
          if (!v) {
            // Being closed is the only failure allowed. Any other error would mean that a call
            // lost its session halfway.
            EXPECT_TRUE(Is(v.error(), embedding::ErrEngineClosed)) << v.error().message();
            // Goes on to the next call, so refusals after the first one are checked as well.
            continue;
          }
          // A call that got in before Close must finish with its full, normal vector.
          EXPECT_EQ(*v, w.Want(t + i));
        }
      });
    }
    go.arrive_and_wait();
    // Waits of 0, 10 and 20 ms let Close fall at different points of the callers' work.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * round));
    ASSERT_TRUE(e->Close().has_value());
    // Joins the threads while the engine still exists, since callers may go on making calls after
    // Close has returned.
    callers.clear();
  }
}

}  // namespace
}  // namespace tavik::multimodal
