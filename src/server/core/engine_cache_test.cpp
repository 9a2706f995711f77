/*
 * Drives the engine cache through recording fake engines and a clock that moves only when a test
 * advances it, then tries the real engine constructors on their own. The fakes write builds,
 * closes and destructions to a journal, and the tests compare its events or counts with what they
 * asked of the cache. Replacing an engine takes a request with changed settings. After that a test
 * moves the clock and sweeps, so that closes already begun on the closer thread have finished
 * before the journal is read. Journal and clock are declared ahead of the cache because engines
 * and closer use them until the end.
 */
#include "server/core/engine_cache.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/simulated_clock.h"
#include "server/test_engines.h"

namespace tavik::server {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Counting;
using testing::Journal;

// Settings with local text and CLIP engines, where only the text model varies. The multimodal
// backend keeps its default, so a test that wants the unified engine sets it itself.
config::Config Local(std::string model) {
  config::Config c;
  c.EmbedBackend = "local";
  c.EmbedModel = std::move(model);
  c.ClipBackend = "local";
  c.ClipModel = "clip-a";
  return c;
}

// Unwraps a lookup and records a test failure if it holds an error. The message is streamed only
// when the check fails, so error() is not touched on a good result. A null return can mean either
// a failed lookup or an engine that is switched off; only the first fails the test.
template <typename T>
std::shared_ptr<T> MustEngine(Result<std::shared_ptr<T>> r) {
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : nullptr;
}

TEST(EngineCacheTest, IdenticalSettingsShareOneInstance) {
  Journal j;
  SimulatedClock clock;
  auto cache = EngineCache::ForTesting(Counting(j), clock);
  const config::Config cfg = Local("a");
  auto first = MustEngine(cache->Embedder(cfg));
  config::Config same = cfg;
  same.MultimodalAudio = true;  // no part of any signature
  same.ClipTextQuery = true;
  same.SearchSemanticMin = 0.9;
  auto second = MustEngine(cache->Embedder(same));
  ASSERT_NE(first, nullptr);
  // Equal addresses show a shared object; the build count below also rules out a second build
  // whose result was thrown away.
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(j.Count("build text"), 1);
}

// Prime looks up the text and CLIP slots directly instead of going through Embedder and Clipper,
// so the redirection to the multimodal engine does not apply to it.
TEST(EngineCacheTest, PrimeBuildsTextAndClipButNotMultimodal) {
  Journal j;
  SimulatedClock clock;
  auto cache = EngineCache::ForTesting(Counting(j), clock);
  config::Config cfg = Local("a");
  cfg.MultimodalBackend = "gemma";  // the eager fill ignores it
  cache->Prime(cfg);
  EXPECT_THAT(j.Events(), ElementsAre("build text", "build clip"));
  // With "gemma" still set, the two calls below would build the multimodal engine instead of
  // reading the primed slots.
  cfg.MultimodalBackend = "off";
  EXPECT_EQ(MustEngine(cache->Embedder(cfg))->Name(), "text:a");
  EXPECT_EQ(MustEngine(cache->Clipper(cfg))->Name(), "clip:clip-a");
  // The same two events as before: both fetches were answered from the slots.
  EXPECT_THAT(j.Events(), ElementsAre("build text", "build clip"));
}

TEST(EngineCacheTest, AReplacedEngineClosesAfterTheDelayNotAtOnce) {
  Journal j;
  SimulatedClock clock;
  auto cache = EngineCache::ForTesting(Counting(j), clock);
  (void)MustEngine(cache->Embedder(Local("a")));
  // Changing the model retires "a" with a due time of 60 s on the test clock. Nobody else holds
  // it, so the slot's own release hands it to the closer in the same call.
  auto b = MustEngine(cache->Embedder(Local("b")));
  EXPECT_EQ(b->Name(), "text:b");
  EXPECT_EQ(j.Count("build text"), 2);
  cache->SweepForTesting();
  // At 59.999 s the due time of 60 s is not reached, so the sweep must leave the engine open.
  clock.Advance(kRetireDelay - 1ms);
  cache->SweepForTesting();
  EXPECT_EQ(j.Count("closed text:a"), 0);
  // Exactly 60 s: the due test is inclusive (due <= now), so this last millisecond is enough.
  clock.Advance(1ms);
  cache->SweepForTesting();
  EXPECT_EQ(j.Count("closed text:a"), 1);
  EXPECT_EQ(j.Count("destroyed text:a"), 1);
  EXPECT_EQ(j.Count("closed text:b"), 0);
}

// An indexing task that fetched the engine before the change keeps it past
// the delay: it is closed once the task lets go, not under its feet.
TEST(EngineCacheTest, ARetiredEngineStillHeldClosesWhenReleased) {
  Journal j;
  SimulatedClock clock;
  auto cache = EngineCache::ForTesting(Counting(j), clock);
  // This reference keeps the deleter from running when the slot drops the engine, so the closer
  // has a due time for it but no permission to destroy it.
  auto held = MustEngine(cache->Embedder(Local("a")));
  (void)MustEngine(cache->Embedder(Local("b")));
  // Far past the due time, yet the sweep skips an entry whose last user has not let go.
  clock.Advance(kRetireDelay * 10);
  cache->SweepForTesting();
  EXPECT_EQ(j.Count("closed text:a"), 0);
  EXPECT_TRUE(held->EmbedQuery("q", Context()).has_value());
  // Copying the pointer adds an owner; the closer hears only of the last release, so dropping the
  // first one below changes nothing.
  auto again = held;  // a second user of the retired engine
  held.reset();
  cache->SweepForTesting();
  EXPECT_EQ(j.Count("closed text:a"), 0);
  again.reset();
  // The release only hands the engine over. The close happens on the closer thread or in this
  // sweep, which also waits for a close already under way, so the counts below are settled.
  cache->SweepForTesting();
  EXPECT_EQ(j.Count("closed text:a"), 1);
  EXPECT_EQ(j.Count("destroyed text:a"), 1);
}

TEST(EngineCacheTest, ReleasedBeforeTheDelayStillWaitsForIt) {
  Journal j;
  SimulatedClock clock;
  auto cache = EngineCache::ForTesting(Counting(j), clock);
  {
    // Held across the replacement and dropped at the end of the block, while the clock still
    // stands at zero. The delay runs from the replacement, so the engine is due at 60 s: still
    // open at 30 s, closed at 30 + 30.
    auto held = MustEngine(cache->Embedder(Local("a")));
    (void)MustEngine(cache->Embedder(Local("b")));
  }
  clock.Advance(kRetireDelay / 2);
  cache->SweepForTesting();
  EXPECT_EQ(j.Count("closed text:a"), 0);
  clock.Advance(kRetireDelay / 2);
  cache->SweepForTesting();
  EXPECT_EQ(j.Count("closed text:a"), 1);
}

// The closer thread does the work by itself, and notices the test's clock
// moving without being woken.
TEST(EngineCacheTest, TheCloserThreadClosesWhatIsDue) {
  Journal j;
  SimulatedClock clock;
  auto cache = EngineCache::ForTesting(Counting(j), clock);
  (void)MustEngine(cache->Embedder(Local("a")));
  (void)MustEngine(cache->Embedder(Local("b")));
  clock.Advance(kRetireDelay);
  // No sweep here, since that would do the closer's work for it. The thread rereads the clock
  // after at most one real second, and the loop allows about five (500 × 10 ms) before giving up.
  for (int i = 0; i < 500 && j.Count("closed text:a") == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(j.Count("closed text:a"), 1);
}

TEST(EngineCacheTest, EnginesWithoutCloseAreOnlyDropped) {
  Journal j;
  SimulatedClock clock;
  auto cache = EngineCache::ForTesting(Counting(j), clock);
  config::Config cfg;
  cfg.EmbedBackend = "http";
  cfg.EmbedModel = "a";
  auto held = MustEngine(cache->Embedder(cfg));
  cfg.EmbedModel = "b";
  (void)MustEngine(cache->Embedder(cfg));
  // An engine without Close was never registered as retired, so this release destroys it at once
  // on the calling thread. That is why the test neither advances the clock nor sweeps.
  held.reset();
  // The exact list also shows that nothing was closed and that the replacement, still in its slot,
  // was not destroyed.
  EXPECT_THAT(j.Events(), ElementsAre("build text", "build text", "destroyed http:a"));
}

TEST(EngineCacheTest, AFailedBuildIsKeptUntilASettingChanges) {
  Journal j;
  SimulatedClock clock;
  auto cache = EngineCache::ForTesting(Counting(j), clock);
  config::Config cfg;
  cfg.EmbedBackend = "bogus";
  // The key is part of the text signature, so the exact message match below also shows that no
  // signature text reaches the caller.
  cfg.EmbedAPIKey = "sk-secret";
  for (int i = 0; i < 3; ++i) {
    auto r = cache->Embedder(cfg);
    ASSERT_FALSE(r.has_value());
    // The component's own text, nothing of the settings added.
    EXPECT_EQ(r.error().message(), "embedding: 未知后端 \"bogus\"（可选 off/local/http）");
  }
  // Three requests, one build: a stored error counts as an outcome, so the slot is not rebuilt
  // while the signature stays the same.
  EXPECT_EQ(j.Count("build text"), 1);
  cfg.EmbedBackend = "local";
  EXPECT_EQ(MustEngine(cache->Embedder(cfg))->Name(), "text:");
  EXPECT_EQ(j.Count("build text"), 2);
}

// Lookup retires the old engine before it calls the factory, so a failing build cannot bring the
// old one back or keep it from being closed.
TEST(EngineCacheTest, ARetiredEngineClosesEvenWhenItsReplacementFails) {
  Journal j;
  SimulatedClock clock;
  auto cache = EngineCache::ForTesting(Counting(j), clock);
  config::Config cfg = Local("a");
  (void)MustEngine(cache->Clipper(cfg));
  cfg.ClipBackend = "remote";
  EXPECT_FALSE(cache->Clipper(cfg).has_value());
  clock.Advance(kRetireDelay);
  cache->SweepForTesting();
  EXPECT_EQ(j.Count("closed clip:clip-a"), 1);
}

TEST(EngineCacheTest, SwitchedOffIsNoFailureAndIsAskedEachTime) {
  Journal j;
  SimulatedClock clock;
  auto cache = EngineCache::ForTesting(Counting(j), clock);
  config::Config cfg;
  cfg.EmbedBackend = "off";
  cfg.MultimodalBackend = "off";
  for (int i = 0; i < 3; ++i) {
    auto r = cache->Embedder(cfg);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, nullptr);
  }
  // A null engine without an error leaves the slot with no outcome to reuse, so each of the three
  // requests calls the factory again. Compare the failed build, which is asked for once.
  EXPECT_EQ(j.Count("build text"), 3);
  EXPECT_EQ(j.Count("build mm"), 0);
}

TEST(EngineCacheTest, GemmaServesAsTextAndClipFromOneEngine) {
  Journal j;
  SimulatedClock clock;
  auto cache = EngineCache::ForTesting(Counting(j), clock);
  config::Config cfg = Local("a");
  cache->Prime(cfg);
  auto text_a = MustEngine(cache->Embedder(cfg));
  cfg.MultimodalBackend = "gemma";
  cfg.MultimodalModel = "g";
  auto mm = MustEngine(cache->Multimodal(cfg));
  auto text = MustEngine(cache->Embedder(cfg));
  auto clip = MustEngine(cache->Clipper(cfg));
  ASSERT_NE(mm, nullptr);
  // The multimodal engine is reached through two base classes whose addresses may differ from its
  // own, so the pointer is converted to the matching base before it is compared.
  EXPECT_EQ(text.get(), static_cast<embedding::Embedder*>(mm.get()));
  EXPECT_EQ(clip.get(), static_cast<embedding::VisualEmbedder*>(mm.get()));
  EXPECT_EQ(j.Count("build mm"), 1);

  // The whole case matters: "Gemma" is a backend of its own, and the text
  // slot answers.
  cfg.MultimodalBackend = "Gemma";
  EXPECT_EQ(MustEngine(cache->Embedder(cfg)).get(), text_a.get());
  // Back to another backend with the text settings unchanged: the text slot
  // kept its engine.
  cfg.MultimodalBackend = "off";
  EXPECT_EQ(MustEngine(cache->Embedder(cfg)).get(), text_a.get());
  // One build each, from Prime: serving from the multimodal engine neither emptied nor rebuilt the
  // other two slots.
  EXPECT_EQ(j.Count("build text"), 1);
  EXPECT_EQ(j.Count("build clip"), 1);
  text.reset();
  clip.reset();
  mm.reset();
  // The test's three references are gone, but the slot still owns one.
  EXPECT_EQ(j.Count("destroyed mm:g/0"), 0) << "still cached";
}

TEST(EngineCacheTest, AMultimodalFailureReachesAllThree) {
  Journal j;
  SimulatedClock clock;
  auto cache = EngineCache::ForTesting(Counting(j), clock);
  config::Config cfg = Local("a");
  cfg.MultimodalBackend = "gemma";
  cfg.MultimodalModel = "broken";
  EXPECT_EQ(cache->Multimodal(cfg).error().message(), "multimodal: 模型文件缺失");
  EXPECT_EQ(cache->Embedder(cfg).error().message(), "multimodal: 模型文件缺失");
  EXPECT_EQ(cache->Clipper(cfg).error().message(), "multimodal: 模型文件缺失");
  // The first request stores the error in the multimodal slot, and the other two read it from
  // there.
  EXPECT_EQ(j.Count("build mm"), 1);
  // There is no fallback: the text settings are usable, yet a broken multimodal engine does not
  // send Embedder to the text slot.
  EXPECT_EQ(j.Count("build text"), 0);
}

// One change to the settings and whether it must give a new engine. The name becomes part of the
// test's name, so it has to be unique within its suite and made of letters and digits.
struct SignatureCase {
  std::string_view name;
  std::function<void(config::Config&)> change;
  bool rebuilds;
};

class MultimodalSignatureTest : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(MultimodalSignatureTest, OnlyTheEnginesOwnSettingsRebuildIt) {
  Journal j;
  SimulatedClock clock;
  auto cache = EngineCache::ForTesting(Counting(j), clock);
  config::Config cfg;
  cfg.MultimodalBackend = "gemma";
  cfg.MultimodalModel = "g";
  cfg.MultimodalDim = 768;
  // Kept alive to the end of the test, so a rebuilt engine cannot be allocated at the old address
  // and pass for the same one.
  auto before = MustEngine(cache->Multimodal(cfg));
  GetParam().change(cfg);
  auto after = MustEngine(cache->Multimodal(cfg));
  EXPECT_EQ(before.get() != after.get(), GetParam().rebuilds);
  EXPECT_EQ(j.Count("build mm"), GetParam().rebuilds ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, MultimodalSignatureTest,
    ::testing::Values(SignatureCase{"Dim", [](config::Config& c) { c.MultimodalDim = 256; }, true},
                      SignatureCase{"ModelDir", [](config::Config& c) { c.MultimodalModelDir = "/m"; }, true},
                      SignatureCase{"Audio", [](config::Config& c) { c.MultimodalAudio = !c.MultimodalAudio; }, false},
                      SignatureCase{"TextEngine", [](config::Config& c) { c.EmbedModel = "other"; }, false},
                      // Items are kept apart: "g" + "" is not "" + "g".
                      SignatureCase{"ModelMovedIntoDir",
                                    [](config::Config& c) {
                                      // The copy comes first; clearing the model before it would
                                      // lose the value that is to move.
                                      c.MultimodalModelDir = c.MultimodalModel;
                                      c.MultimodalModel = "";
                                    },
                                    true}),
    [](const auto& info) { return std::string(info.param.name); });

class TextSignatureTest : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(TextSignatureTest, OnlyTheEnginesOwnSettingsRebuildIt) {
  Journal j;
  SimulatedClock clock;
  auto cache = EngineCache::ForTesting(Counting(j), clock);
  config::Config cfg = Local("ab");
  // Together with model "ab" this sets up the case that moves a letter from one item to the next.
  cfg.EmbedBaseURL = "c";
  auto before = MustEngine(cache->Embedder(cfg));
  GetParam().change(cfg);
  auto after = MustEngine(cache->Embedder(cfg));
  EXPECT_EQ(before.get() != after.get(), GetParam().rebuilds);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, TextSignatureTest,
    ::testing::Values(SignatureCase{"APIKey", [](config::Config& c) { c.EmbedAPIKey = "k"; }, true},
                      SignatureCase{"OnnxLib", [](config::Config& c) { c.EmbedOnnxLib = "/l.so"; }, true},
                      SignatureCase{"CacheDir", [](config::Config& c) { c.EmbedCacheDir = "/c"; }, true},
                      SignatureCase{"SplitMovesBetweenItems",
                                    [](config::Config& c) {
                                      // Joined without a separator, "ab" + "c" and "a" + "bc"
                                      // would both read "abc" and the change would go unnoticed.
                                      // The NUL between items keeps the signatures apart.
                                      c.EmbedModel = "a";
                                      c.EmbedBaseURL = "bc";
                                    },
                                    true},
                      SignatureCase{"ClipModel", [](config::Config& c) { c.ClipModel = "x"; }, false},
                      SignatureCase{"VisionSettings", [](config::Config& c) { c.VLMModel = "x"; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EngineCacheTest, CachedEnginesAreNotClosedAtDestruction) {
  Journal j;
  SimulatedClock clock;
  // Declared outside the block so that the last release of the text engine comes after the cache
  // is gone.
  std::shared_ptr<embedding::Embedder> outlives;
  {
    auto cache = EngineCache::ForTesting(Counting(j), clock);
    config::Config cfg = Local("a");
    cfg.MultimodalBackend = "gemma";
    (void)MustEngine(cache->Multimodal(cfg));
    // Leaves "gemma" so that the calls below use the text and CLIP slots. Multimodal is not called
    // again, so its slot keeps the engine until destruction.
    cfg.MultimodalBackend = "";
    cache->Prime(cfg);
    outlives = MustEngine(cache->Embedder(cfg));
    // Retired and let go: closed when the cache goes, without waiting.
    cfg.ClipModel = "clip-b";
    (void)MustEngine(cache->Clipper(cfg));
  }
  // The clock never moved, so the 60 s had not passed: stopping the closer ignores the due time of
  // engines already let go.
  EXPECT_EQ(j.Count("closed clip:clip-a"), 1);
  EXPECT_EQ(j.Count("closed clip:clip-b"), 0);
  // Emptying the slot was the last release. The engine had not been retired, so it is destroyed
  // without a Close.
  EXPECT_EQ(j.Count("destroyed clip:clip-b"), 1);
  EXPECT_EQ(j.Count("closed mm:/0"), 0);
  EXPECT_EQ(j.Count("destroyed mm:/0"), 1);
  EXPECT_EQ(j.Count("destroyed text:a"), 0);
  // The engine's deleter shares ownership of the closer, so this release works without the cache.
  // It finds no retired entry and destroys the engine directly.
  outlives.reset();
  EXPECT_EQ(j.Count("destroyed text:a"), 1);
  EXPECT_EQ(j.Count("closed text:a"), 0);
}

// One lock over all three slots, held across a build: a CLIP request waits
// for a slow text build to end.
TEST(EngineCacheConcurrencyTest, ABuildHoldsEveryOtherCallerBack) {
  Journal j;
  SimulatedClock clock;
  std::atomic<bool> text_building{false};
  std::atomic<bool> clip_during_text{false};
  EngineFactories f = Counting(j);
  // Copied before the member is replaced, because the wrapper below has to call the original
  // factory.
  auto text = f.text;
  f.text = [&, text](const config::Config& c) {
    // The flag is up for the 100 ms of the sleep, all of it inside the build and so under the
    // cache's lock. A CLIP build starting in that window would see it.
    text_building = true;
    std::this_thread::sleep_for(100ms);
    text_building = false;
    return text(c);
  };
  auto clip = f.clip;
  f.clip = [&, clip](const config::Config& c) {
    if (text_building) clip_during_text = true;
    return clip(c);
  };
  auto cache = EngineCache::ForTesting(f, clock);
  std::jthread a([&] { (void)cache->Embedder(Local("a")); });
  while (!text_building) std::this_thread::yield();
  // Started only once the text build is known to be running, so this request meets a lock that is
  // already held.
  std::jthread b([&] { (void)cache->Clipper(Local("a")); });
  // Both threads must have finished before the flag and the journal are read.
  a.join();
  b.join();
  EXPECT_FALSE(clip_during_text);
  // Shows that the CLIP build did run, without which the flag would prove nothing.
  EXPECT_EQ(j.Count("build clip"), 1);
}

// Searches and tasks use engines while settings change under them and
// retired engines are closed: every engine fetched works until its user
// lets go, none is closed twice, and every one built is destroyed.
TEST(EngineCacheConcurrencyTest, UsersAndRebuildsOverlap) {
  Journal j;
  // Every user moves the clock on by the retire delay at every turn: retired
  // engines fall due at once, while their users may still hold them.
  SimulatedClock clock;
  auto cache = EngineCache::ForTesting(Counting(j), clock);
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          clock.Advance(kRetireDelay);
          // The text model changes every ten turns and is shifted by the thread number: at turn
          // 25, thread 0 asks for "2" and thread 1 for "0". Threads at similar turns therefore
          // keep replacing each other's engine.
          config::Config cfg = Local(std::to_string((i / 10 + t) % 3));
          cfg.ClipModel = std::to_string(i / 20 % 2);
          // On turns 0, 7, 14 and so on both requests go to the multimodal engine, while the text
          // and CLIP slots keep theirs.
          cfg.MultimodalBackend = i % 7 == 0 ? "gemma" : "";
          auto text = cache->Embedder(cfg);
          auto clip = cache->Clipper(cfg);
          // A failed lookup, a null engine and a failed call all count as failures; the order of
          // the tests keeps a missing engine from being called. Using the engine only after both
          // fetches leaves other threads time to retire it meanwhile.
          if (!text || !*text || !(*text)->EmbedQuery("q", Context())) ++failures;
          if (!clip || !*clip || !(*clip)->EmbedTexts(std::vector<std::string>{"q"}, Context())) ++failures;
        }
      });
    }
  }
  int closed_while_running = 0;
  // Counted before the cache goes, since its destruction closes retired engines too and would hide
  // a closer that did nothing during the run.
  for (const std::string& e : j.Events()) closed_while_running += e.starts_with("closed ");
  // The user threads have been joined, so the cache holds the last references. Once this returns,
  // retired and cached engines alike have been destroyed and the journal is complete.
  cache.reset();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(closed_while_running, 0);
  int destroyed = 0;
  for (const std::string& e : j.Events()) {
    EXPECT_FALSE(e.starts_with("closed twice ")) << e;
    if (e.starts_with("destroyed ")) ++destroyed;
  }
  const int built = j.Count("build text") + j.Count("build clip") + j.Count("build mm");
  // Three text models are in use, so more than three builds means that some model was built again
  // after being replaced.
  EXPECT_GT(j.Count("build text"), 3);
  // Factory calls can stand for engines here because each configuration used yields one.
  EXPECT_EQ(destroyed, built);
}

}  // namespace
}  // namespace tavik::server

namespace tavik::server {
namespace {

// The service's own constructors are the components' FromConfig: switched
// off builds nothing, a configured engine whose model is missing fails with
// that component's reason, an unknown backend with its wording.
TEST(DefaultEngineFactoriesTest, AreTheComponentsOwnConstructors) {
  // The factories are called directly, so nothing is cached and each result is the component's own
  // answer.
  EngineFactories f = DefaultEngineFactories();
  config::Config off;
  off.ClipBackend = "off";
  off.MultimodalBackend = "off";
  auto clip_off = f.clip(off);
  ASSERT_TRUE(clip_off.has_value()) << clip_off.error().message();
  // Success with a null engine is how a factory reports "switched off"; the cache relies on
  // telling it from an error.
  EXPECT_EQ(*clip_off, nullptr);
  auto mm_off = f.multimodal(off);
  ASSERT_TRUE(mm_off.has_value()) << mm_off.error().message();
  EXPECT_EQ(*mm_off, nullptr);

  config::Config missing;
  missing.ClipBackend = "local";
  missing.ClipCacheDir = "/nonexistent/tavik-clip-models";
  missing.EmbedOnnxLib = "/nonexistent/libonnxruntime.so";
  auto clip = f.clip(missing);
  ASSERT_FALSE(clip.has_value());
  // Only the absence of one wording is checked, so the reason given for the missing model may be
  // worded freely otherwise.
  EXPECT_THAT(clip.error().message(), ::testing::Not(::testing::HasSubstr("暂不可用")));

  config::Config unknown;
  unknown.MultimodalBackend = "other";
  auto mm = f.multimodal(unknown);
  ASSERT_FALSE(mm.has_value());
  // The message has to name the rejected backend, whatever the text around it.
  EXPECT_THAT(mm.error().message(), ::testing::HasSubstr("other"));
}

}  // namespace
}  // namespace tavik::server
