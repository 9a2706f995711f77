/*
 * Checks how an Indexer is assembled from a folder, settings, options and lent engines, and how it
 * is taken apart again. Each test works in its own temporary folder and builds through New or,
 * where the engine builders must be controlled, through internal::newIndexer. It then looks at the
 * ForTesting accessors, the returned error or what was left in the folder. The fake engines count
 * their Close calls, which is how ownership is tested: 1 for an engine the Indexer built, 0 for
 * one that was lent or not used. No video is indexed here.
 */
#include <sys/stat.h>

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "config/paths.h"
#include "config/settings.h"
#include "db/db.h"
#include "indexer/indexer.h"
#include "indexer/internal/engines.h"
#include "indexer/internal/prepared_asr.h"
#include "indexer/test_support.h"
#include "tests/support/programs.h"

namespace tavik::indexer {
namespace {

using testing::CountingBuilders;
using testing::FakeASR;
using testing::FakeDescriber;
using testing::FakeEmbedder;
using testing::FakeMultimodal;
using testing::FakeVisual;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One row of the table below: what goes in, then what must come out. The rows are initialised by
// position, so a field added in the middle shifts the meaning of the values after it.
struct NormalizeCase {
  // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits and
  // underscores, as GoogleTest demands.
  std::string name;
  Options opts;
  int64_t index_concurrency;  // the setting
  int64_t vlm_concurrency;
  bool audio_setting;
  // what New makes of them
  double interval;
  int cols, rows;
  std::string level;
  // True when either the option or the setting asks for audio; an option of false does not switch
  // the setting off.
  bool audio;
  // The limits in force. For files, 0 and -1 become 2 and 20 is cut to 8; for descriptions, 0 and
  // -1 become 4, while 100 is kept.
  int files, descriptions;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NormalizeCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const NormalizeCase& c, std::ostream* os) { *os << c.name; }

class NormalizeTest : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeTest, FillsDefaultsAndBounds) {
  const NormalizeCase& c = GetParam();
  testsupport::TempDir tmp;
  config::Config cfg = testing::QuietConfig();
  cfg.IndexConcurrency = c.index_concurrency;
  cfg.VLMConcurrency = c.vlm_concurrency;
  cfg.MultimodalAudio = c.audio_setting;
  auto ix = New(tmp.path(), cfg, c.opts, {.ASR = std::make_shared<FakeASR>()});
  ASSERT_TRUE(ix) << ix.error().message();
  const Options& got = (*ix)->OptionsForTesting();
  EXPECT_EQ(got.Interval, c.interval);
  EXPECT_EQ(got.GridCols, c.cols);
  EXPECT_EQ(got.GridRows, c.rows);
  EXPECT_EQ(got.VisualLevel, c.level);
  EXPECT_EQ(got.MultimodalAudio, c.audio);
  // No row sets Logf, yet Log calls it without testing it first, so New must have put something
  // callable there.
  EXPECT_TRUE(got.Logf);
  EXPECT_EQ((*ix)->IndexConcurrencyForTesting(), c.files);
  EXPECT_EQ((*ix)->VLMConcurrencyForTesting(), c.descriptions);
  EXPECT_TRUE((*ix)->Close());
}

// The NaN row guards the form of the test for a bad interval: NaN is neither above 0 nor at most
// 0, so a check written as "<= 0" would let it through, while "not above 0" turns it into 2. The
// "Frame" row shows that a level in another case is not an error but falls back to "grid".
INSTANTIATE_TEST_SUITE_P(
    Options, NormalizeTest,
    ::testing::Values(
        NormalizeCase{"defaults", {}, 0, 0, false, 2, 4, 5, "grid", false, 2, 4},
        NormalizeCase{"negative_interval_and_rows",
                      {.Interval = -1, .GridCols = 0, .GridRows = -3},
                      20, 100, false, 2, 4, 5, "grid", false, 8, 100},
        NormalizeCase{"nan_interval", {.Interval = std::nan("")}, -1, -1, false, 2, 4, 5, "grid",
                      false, 2, 4},
        NormalizeCase{"kept", {.Interval = 0.5, .GridCols = 2, .GridRows = 3, .VisualLevel = "frame"},
                      3, 1, false, 0.5, 2, 3, "frame", false, 3, 1},
        NormalizeCase{"level_is_case_sensitive", {.VisualLevel = "Frame"}, 1, 0, false, 2, 4, 5,
                      "grid", false, 1, 4},
        NormalizeCase{"audio_from_the_setting", {.MultimodalAudio = false}, 0, 0, true, 2, 4, 5,
                      "grid", true, 2, 4},
        NormalizeCase{"audio_from_the_option", {.MultimodalAudio = true}, 0, 0, false, 2, 4, 5,
                      "grid", true, 2, 4}),
    [](const ::testing::TestParamInfo<NormalizeCase>& info) { return info.param.name; });

// Which engine serves which role, and which of them Close closes.
TEST(NewTest, LentMultimodalEngineServesEveryRoleAndIsNotClosed) {
  testsupport::TempDir tmp;
  CountingBuilders b;
  auto text = std::make_shared<FakeEmbedder>();
  b.text = text;
  auto mm = std::make_shared<FakeMultimodal>();
  config::Config cfg = testing::QuietConfig();
  // Together with b.text this offers a text engine that could be built, so the test shows that the
  // lent multimodal engine wins over the setting.
  cfg.EmbedBackend = "local";
  auto ix = internal::newIndexer(tmp.path(), cfg, {}, {.ASR = std::make_shared<FakeASR>(), .Multimodal = mm},
                                 b.Get());
  ASSERT_TRUE(ix) << ix.error().message();
  const internal::Engines& e = (*ix)->EnginesForTesting();
  // The cast picks the base part of the object that the role points to, so that the same kind of
  // pointer is compared on both sides.
  EXPECT_EQ(e.embedder.get(), static_cast<embedding::Embedder*>(mm.get()));
  EXPECT_EQ(e.clipper.get(), static_cast<embedding::VisualEmbedder*>(mm.get()));
  EXPECT_FALSE(e.created_embedder || e.created_clip || e.created_mm);
  EXPECT_TRUE((*ix)->Close());
  EXPECT_EQ(mm->log.closes, 0);
  EXPECT_EQ(text->log.closes, 0);
}

TEST(NewTest, BuiltMultimodalEngineIsClosedOnce) {
  testsupport::TempDir tmp;
  CountingBuilders b;
  b.mm = std::make_shared<FakeMultimodal>();
  b.text = std::make_shared<FakeEmbedder>();
  config::Config cfg = testing::QuietConfig();
  cfg.MultimodalBackend = "gemma";
  auto ix = internal::newIndexer(tmp.path(), cfg, {}, {}, b.Get());
  ASSERT_TRUE(ix) << ix.error().message();
  EXPECT_TRUE((*ix)->EnginesForTesting().created_mm);
  // One engine now sits in several roles. Closing role by role would close it more than once,
  // which the count at the end rules out.
  EXPECT_EQ((*ix)->EnginesForTesting().embedder.get(), static_cast<embedding::Embedder*>(b.mm.get()));
  EXPECT_TRUE((*ix)->Close());
  EXPECT_TRUE((*ix)->Close());
  // Resets the unique_ptr inside the Result, which runs the destructor. It is the third chance to
  // close the engine, after the two Close calls.
  ix->reset();
  EXPECT_EQ(static_cast<FakeMultimodal*>(b.mm.get())->log.closes, 1);
  EXPECT_EQ(static_cast<FakeEmbedder*>(b.text.get())->log.closes, 0);
}

// A multimodal engine that cannot be built leaves the text and picture
// engines to their own settings.
TEST(NewTest, MultimodalFailureFallsBackToTheOtherEngines) {
  testsupport::TempDir tmp;
  CountingBuilders b;  // no multimodal engine: its build fails
  auto text = std::make_shared<FakeEmbedder>();
  auto clip = std::make_shared<FakeVisual>();
  b.text = text;
  b.clip = clip;
  config::Config cfg = testing::QuietConfig();
  cfg.MultimodalBackend = "gemma";
  auto ix = internal::newIndexer(tmp.path(), cfg, {}, {}, b.Get());
  ASSERT_TRUE(ix) << ix.error().message();
  const internal::Engines& e = (*ix)->EnginesForTesting();
  EXPECT_EQ(e.mm, nullptr);
  EXPECT_EQ(e.embedder, text);
  EXPECT_EQ(e.clipper, clip);
  EXPECT_TRUE((*ix)->Close());
  // Unlike lent engines, these came from the builders, so the Indexer has to close them itself.
  EXPECT_EQ(text->log.closes, 1);
  EXPECT_EQ(clip->log.closes, 1);
}

TEST(NewTest, LentEnginesStayOpenAndNoVLMDropsTheDescriber) {
  testsupport::TempDir tmp;
  CountingBuilders b;
  auto text = std::make_shared<FakeEmbedder>();
  auto clip = std::make_shared<FakeVisual>();
  auto ix = internal::newIndexer(
      tmp.path(), testing::QuietConfig(), {.NoVLM = true},
      {.ASR = std::make_shared<FakeASR>(), .VLM = std::make_shared<FakeDescriber>(), .Embedder = text, .Clip = clip},
      b.Get());
  ASSERT_TRUE(ix) << ix.error().message();
  // NoVLM drops even a describer that the caller lent, and leaves a null pointer rather than a
  // disabled object.
  EXPECT_EQ((*ix)->EnginesForTesting().vlm, nullptr);
  EXPECT_TRUE((*ix)->Close());
  EXPECT_EQ(text->log.closes, 0);
  EXPECT_EQ(clip->log.closes, 0);
}

// With nothing configured the describer is an object that reports itself disabled, whereas NoVLM
// leaves null. Code that uses vlm has to allow for both.
TEST(NewTest, UnconfiguredDescriberIsPresentButDisabled) {
  testsupport::TempDir tmp;
  auto ix = New(tmp.path(), testing::QuietConfig(), {}, {.ASR = std::make_shared<FakeASR>()});
  ASSERT_TRUE(ix) << ix.error().message();
  ASSERT_NE((*ix)->EnginesForTesting().vlm, nullptr);
  EXPECT_FALSE((*ix)->EnginesForTesting().vlm->Enabled());
  EXPECT_TRUE((*ix)->Close());
}

// Each engine holds hundreds of MB: one that New built must not outlive a
// New that fails afterwards.
TEST(NewTest, BuiltEnginesAreClosedWhenTheCatalogueCannotOpen) {
  // In the first round no multimodal engine can be built, so the text and picture engines are
  // built instead and closed once each. In the second the multimodal engine takes both roles, and
  // it alone is built and closed.
  for (const bool multimodal : {false, true}) {
    SCOPED_TRACE(multimodal);
    testsupport::TempDir tmp;
    // A plain file where the data directory belongs makes the catalogue impossible to open, after
    // the engines have been built.
    ASSERT_TRUE(WriteFile(tmp.Join(".tavik"), "not a directory"));
    CountingBuilders b;
    auto text = std::make_shared<FakeEmbedder>();
    auto clip = std::make_shared<FakeVisual>();
    auto mm = std::make_shared<FakeMultimodal>();
    b.text = text;
    b.clip = clip;
    if (multimodal) b.mm = mm;
    config::Config cfg = testing::QuietConfig();
    cfg.MultimodalBackend = "gemma";
    auto ix = internal::newIndexer(tmp.path(), cfg, {}, {.ASR = std::make_shared<FakeASR>()}, b.Get());
    ASSERT_FALSE(ix);
    EXPECT_EQ(mm->log.closes, multimodal ? 1 : 0);
    EXPECT_EQ(text->log.closes, multimodal ? 0 : 1);
    EXPECT_EQ(clip->log.closes, multimodal ? 0 : 1);
  }
}

TEST(NewTest, BuiltEnginesAreClosedWhenTheVectorStoreCannotOpen) {
  testsupport::TempDir tmp;
  {
    // A working catalogue is made and closed first, so that opening it succeeds and New fails one
    // step later, at the vector store.
    auto d = db::DB::Open(db::IndexDBPath(tmp.path()));
    ASSERT_TRUE(d);
    ASSERT_TRUE((*d)->KVSet("vector_engine", "sqlitevec"));
    ASSERT_TRUE((*d)->Close());
  }
  ASSERT_EQ(::mkdir(db::VectorsDBPath(tmp.path()).c_str(), 0755), 0);  // cannot be a database
  CountingBuilders b;
  auto text = std::make_shared<FakeEmbedder>();
  b.text = text;
  auto ix = internal::newIndexer(tmp.path(), testing::QuietConfig(), {}, {.ASR = std::make_shared<FakeASR>()},
                                 b.Get());
  ASSERT_FALSE(ix);
  EXPECT_EQ(text->log.closes, 1);
}

TEST(NewTest, SpeechEngineFailureIsPrefixed) {
  testsupport::TempDir tmp;
  config::Config cfg = testing::QuietConfig();
  cfg.ASRBackend = "bogus";
  auto ix = New(tmp.path(), cfg);
  ASSERT_FALSE(ix);
  // The prefix stands twice on purpose: New adds the first, and the second belongs to the speech
  // backend's own message.
  EXPECT_EQ(ix.error().message(), "asr: asr: 未知引擎 \"bogus\"（可选 local/openai）");
  // The speech engine is built before the catalogue is opened, so this failure must leave nothing
  // in the folder. Opening the catalogue earlier would break that.
  EXPECT_FALSE(EntryExists(tmp.Join(".tavik")));
}

// With a catalogue speech model named, nothing is prepared or checked until
// the first transcription; a failed preparation is tried again next time.
TEST(NewTest, LocalSpeechModelIsPreparedOnFirstUse) {
  testsupport::TempDir tmp;
  CountingBuilders b;
  config::Config cfg = testing::QuietConfig();
  // An empty backend name together with a named local model also selects the lazy engine, as the
  // cast below confirms.
  cfg.ASRBackend = "";
  cfg.ASRLocalModel = "not-installed-model";
  auto ix = internal::newIndexer(tmp.path(), cfg, {}, {}, b.Get());
  ASSERT_TRUE(ix) << ix.error().message();
  EXPECT_EQ(b.prepares, 0);
  auto* lazy = dynamic_cast<const internal::preparedASR*>((*ix)->EnginesForTesting().asr.get());
  ASSERT_NE(lazy, nullptr);

  const std::string wav = tmp.Join("a.wav");
  ASSERT_TRUE(WriteFile(wav, "RIFF"));
  b.prepare_fails = true;
  auto first = lazy->TranscribeContext(wav, Context::Background());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "准备语音转写失败");
  // A failure must not be remembered as done, or the next call would go on to an engine that was
  // not prepared.
  EXPECT_FALSE(lazy->PreparedForTesting());

  b.prepare_fails = false;
  EXPECT_TRUE(lazy->TranscribeContext(wav, Context::Background()));
  EXPECT_TRUE(lazy->Transcribe(wav));
  // The failed attempt and the retry make two; the Transcribe call after them finds the engine
  // prepared and adds none.
  EXPECT_EQ(b.prepares, 2);
  // Two, not three: the call whose preparation failed did not reach the speech engine.
  EXPECT_EQ(static_cast<FakeASR*>(b.speech.get())->calls, 2);
  EXPECT_TRUE((*ix)->Close());
}

// "local" spelled otherwise is not the lazy engine: the backend is built at once.
TEST(NewTest, OtherSpeechBackendsAreBuiltAtOnce) {
  testsupport::TempDir tmp;
  CountingBuilders b;
  config::Config cfg = testing::QuietConfig();
  cfg.ASRBackend = "openai";
  // A model name is set here too, so that only the backend name can decide against the lazy
  // engine.
  cfg.ASRLocalModel = "some-model";
  auto ix = internal::newIndexer(tmp.path(), cfg, {}, {}, b.Get());
  ASSERT_TRUE(ix) << ix.error().message();
  // The very object the builder returned, with no preparing wrapper around it.
  EXPECT_EQ((*ix)->EnginesForTesting().asr, b.speech);
  EXPECT_TRUE((*ix)->Close());
}

// A rescan of a folder whose disk is not mounted must not leave an empty
// catalogue on the bare mount point.
TEST(NewTest, ExistingCatalogueOnlyCreatesNothing) {
  testsupport::TempDir tmp;
  auto ix = New(tmp.path(), testing::QuietConfig(), {.ExistingCatalogue = true},
                {.ASR = std::make_shared<FakeASR>()});
  ASSERT_FALSE(ix);
  // The kind of error matters as well as the failure: it lets a caller tell a missing catalogue
  // from one that cannot be opened.
  EXPECT_TRUE(IsNotExist(ix.error())) << ix.error().message();
  EXPECT_FALSE(EntryExists(tmp.Join(".tavik")));

  // An ordinary New makes the catalogue, after which the same option that was refused above is
  // accepted. The option therefore turns away only a folder without a catalogue.
  auto made = New(tmp.path(), testing::QuietConfig(), {}, {.ASR = std::make_shared<FakeASR>()});
  ASSERT_TRUE(made);
  EXPECT_TRUE((*made)->Close());
  auto again = New(tmp.path(), testing::QuietConfig(), {.ExistingCatalogue = true},
                   {.ASR = std::make_shared<FakeASR>()});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->Folder(), tmp.path());
  EXPECT_TRUE((*again)->Close());
}

}  // namespace
}  // namespace tavik::indexer
