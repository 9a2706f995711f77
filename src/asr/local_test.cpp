/*
 * Runs the in-process recogniser against generated and stock ONNX models: how the registry keys,
 * shares and replaces engines, the order of checks during construction, what a segment feeds the
 * model, and how a WAV file becomes timed text. Most tests start from the valid configuration
 * Options() gives, change a setting or two and compare the result or the exact failure message.
 * Registry and construction tests own their engines. The transcription tests take theirs from the
 * process registry, where an engine outlives the test that asked for it, so none of them closes
 * it.
 */
#include "asr/local.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "asr/pcm_wav.h"
#include "asr/speech_fixtures.h"
#include "base/file.h"
#include "onnxrt/onnxrt.h"
#include "platform/ort/testing/make_model.h"

namespace tavik::asr {
namespace {

using ort::testing::GeneratedModel;
using ort::testing::LibraryPathForTesting;
using testing_support::ScratchDir;
using testing_support::SpeechFile;
using testing_support::TwoSentences;

// The process runtime: every test here that builds an engine uses the
// library beside the test programs, so whichever comes first fixes it.
EnsureRuntime ProcessRuntime() {
  // Separate registries and engines still reach the one process-wide runtime through this, so a
  // test that needs a different library has to pass its own function.
  return [](std::string_view lib) { return onnxrt::Ensure(lib); };
}

// Options over the SenseVoice-shaped model (with the generator's metadata
// overrides and interface changes) and the stock VAD model.
LocalOptions Options(const std::vector<std::string>& generator_args = {}) {
  // Generator arguments change the model file itself, while threads and use_itn are settings of
  // the engine and are edited on the returned options.
  Result<GeneratedModel> sv = testing_support::SenseVoiceModel(generator_args);
  // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
  // one; the early return below takes its place.
  EXPECT_TRUE(sv.has_value()) << sv.error().message();
  Result<std::string> vad = testing_support::StockVad();
  EXPECT_TRUE(vad.has_value()) << vad.error().message();
  // Empty options after a failure keep the calling test from dereferencing a failed result. The
  // failure is already recorded, and building an engine from empty paths then fails as well.
  if (!sv || !vad) return {};
  return LocalOptions{.model = sv->path,
                      .tokens = sv->dir + "/tokens.txt",
                      .vad_model = *vad,
                      .onnx_lib = LibraryPathForTesting(),
                      .threads = 0,
                      .use_itn = true};
}

// Reads the error only when there is one, so the text can be streamed into an assertion whichever
// way the result went.
std::string Message(const Result<std::shared_ptr<Local>>& r) {
  return r ? std::string("(an engine)") : r.error().message();
}

// Must return void for ASSERT to compile. A failed write ends only this helper, not the test that
// called it, though the test is still marked as failed.
void WriteText(const std::string& path, const std::string& text) {
  Result<void> r = WriteFile(path, text);
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

TEST(LocalKeyTest, JoinsThePathsAsGivenAndTheRunSettings) {
  // An empty library path still takes its place between two bars, so the fields keep their
  // positions: "/v.onnx" + "|" + "" + "|" + "0 true".
  EXPECT_EQ(LocalKey({.model = "/m.onnx",
                      .tokens = "/t.txt",
                      .vad_model = "/v.onnx",
                      .onnx_lib = "",
                      .threads = 0,
                      .use_itn = true}),
            "/m.onnx|/t.txt|/v.onnx||0 true");
  EXPECT_EQ(LocalKey({.model = "m",
                      .tokens = "t",
                      .vad_model = "v",
                      .onnx_lib = "/lib/libonnxruntime.so",
                      .threads = 4,
                      .use_itn = false}),
            "m|t|v|/lib/libonnxruntime.so|4 false");
}

TEST(LocalRegistryTest, SharesOneEngineForEqualConfigurations) {
  LocalRegistry registry(ProcessRuntime());
  const LocalOptions base = Options();
  Result<std::shared_ptr<Local>> a = registry.Get(base);
  ASSERT_TRUE(a.has_value()) << Message(a);
  // A copy, so that sharing has to come from equal values and not from the same object being
  // passed twice.
  Result<std::shared_ptr<Local>> b = registry.Get(LocalOptions(base));
  ASSERT_TRUE(b.has_value()) << Message(b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->key(), LocalKey(base));

  // Each variant differs from the base in one run setting and names the same files, so a key built
  // from the paths alone would wrongly return the first engine.
  LocalOptions more_threads = base;
  more_threads.threads = 3;
  LocalOptions no_itn = base;
  no_itn.use_itn = false;
  for (const LocalOptions& other : {more_threads, no_itn}) {
    Result<std::shared_ptr<Local>> c = registry.Get(other);
    ASSERT_TRUE(c.has_value()) << Message(c);
    EXPECT_NE(c->get(), a->get());
    EXPECT_EQ((*c)->key(), LocalKey(other));
  }
}

TEST(LocalRegistryTest, ZeroThreadsRunsTwoButKeysZero) {
  LocalRegistry registry(ProcessRuntime());
  Result<std::shared_ptr<Local>> e = registry.Get(Options());
  ASSERT_TRUE(e.has_value()) << Message(e);
  // The default of two threads is applied to the engine but not to its key. Asking for 0 and
  // asking for 2 therefore give different keys, although both run two threads.
  EXPECT_EQ((*e)->threads(), 2);
  EXPECT_TRUE((*e)->key().ends_with("|0 true")) << (*e)->key();
}

TEST(LocalRegistryTest, ConcurrentFirstRequestsShareOneConstruction) {
  LocalRegistry registry(ProcessRuntime());
  const LocalOptions opts = Options();
  constexpr int kThreads = 4;
  // Holds every thread until all four have arrived, so that the requests overlap and some are
  // likely to come while the first construction is still running.
  std::latch start(kThreads);
  // One slot per thread, sized beforehand, so the threads write without a lock. The initial
  // failure makes a slot that was never written fail the check below.
  std::vector<Result<std::shared_ptr<Local>>> got(kThreads, Fail("not run"));
  {
    // The inner scope is needed: leaving it destroys the jthreads, which joins them, and only then
    // may the slots be read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = registry.Get(opts);
      });
    }
  }
  for (const auto& r : got) {
    ASSERT_TRUE(r.has_value()) << Message(r);
    EXPECT_EQ(r->get(), got[0]->get());
  }
}

TEST(LocalRegistryTest, AFailedConstructionIsTriedAgain) {
  ScratchDir dir;
  LocalOptions opts = Options();
  // A path inside the fresh scratch directory where nothing has been written yet. The other files
  // are valid, so the tokens file alone stops the construction.
  opts.tokens = dir.File("tokens.txt");
  LocalRegistry registry(ProcessRuntime());
  Result<std::shared_ptr<Local>> missing = registry.Get(opts);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "缺少转写文件 " + opts.tokens + "（运行 tavik doctor --fix）");

  // Takes the matching vocabulary from the stock configuration, since opts.tokens now names the
  // file that is still to be created.
  Result<std::string> tokens = ReadFile(Options().tokens);
  ASSERT_TRUE(tokens.has_value());
  WriteText(opts.tokens, *tokens);
  // The same options and so the same key as the failed request: this succeeds only if the registry
  // kept neither the failure nor a mark that the key is still being built.
  Result<std::shared_ptr<Local>> built = registry.Get(opts);
  ASSERT_TRUE(built.has_value()) << Message(built);
}

TEST(LocalRegistryTest, AClosedEngineIsReplacedAndRefusesWork) {
  ScratchDir dir;
  Result<SpeechFile> speech = TwoSentences(dir);
  ASSERT_TRUE(speech.has_value()) << speech.error().message();
  LocalRegistry registry(ProcessRuntime());
  Result<std::shared_ptr<Local>> first = registry.Get(Options());
  ASSERT_TRUE(first.has_value()) << Message(first);

  (*first)->Close();
  (*first)->Close();  // the second does nothing
  Result<std::vector<Segment>> segs = (*first)->Transcribe(speech->path);
  ASSERT_FALSE(segs.has_value());
  EXPECT_TRUE(Is(segs.error(), ErrLocalClosed));
  EXPECT_EQ(segs.error().message(), "转写后端已关闭");
  // One second of samples, far above the 1360 needed for a stacked frame. A shorter segment could
  // return "" without a model run and never meet the closed session.
  std::vector<float> samples(16000, 0.1f);
  Result<std::string> text = (*first)->Recognize(samples);
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(Is(text.error(), ErrLocalClosed));

  Result<std::shared_ptr<Local>> second = registry.Get(Options());
  ASSERT_TRUE(second.has_value()) << Message(second);
  // The closed engine is still held by `first`, so the new one cannot have been given the same
  // address and the comparison means what it says.
  EXPECT_NE(second->get(), first->get());
  Result<std::vector<Segment>> ok = (*second)->Transcribe(speech->path);
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
}

TEST(LocalRegistryTest, ClosingTheRegistrysOnlyReferenceIsSafe) {
  LocalRegistry registry(ProcessRuntime());
  Result<std::shared_ptr<Local>> e = registry.Get(Options());
  ASSERT_TRUE(e.has_value()) << Message(e);
  // The plain pointer is valid only while the registry's entry exists. It must not be touched
  // after Close, which removes that entry and with it the last reference.
  Local* raw = e->get();
  e->reset();  // the registry now holds the only reference
  // The engine loses its last owner through its own Close. Drop hands the entry back for this
  // reason: the engine is released by the caller and not while the registry's lock is held.
  raw->Close();
  Result<std::shared_ptr<Local>> again = registry.Get(Options());
  EXPECT_TRUE(again.has_value()) << Message(again);
}

TEST(NewLocalTest, ChecksTheLibraryFirstThenTheFilesInOrder) {
  ScratchDir dir;
  const LocalOptions good = Options();
  const std::string empty = dir.File("empty");
  WriteText(empty, "");
  // Not a model at all: a file check that came after reading it would fail
  // differently.
  const std::string junk = dir.File("junk.onnx");
  WriteText(junk, "not a model");
  const std::string missing = dir.File("missing");

  struct Case {
    const char* name;
    LocalOptions opts;
    std::string want;
  };
  // Every case edits a fresh copy of the good options, so nothing carries over from one row to the
  // next.
  auto with = [&](auto edit) {
    LocalOptions o = good;
    edit(o);
    return o;
  };
  // Most rows break two settings at once, and the message shows which was checked first. With both
  // library and model missing, the library is named; with a junk model and empty tokens, the
  // tokens file is named, so the model had not been parsed yet. The last row gives a path that
  // exists but is not a regular file.
  const Case cases[] = {
      {"missing library",
       with([&](LocalOptions& o) { o.onnx_lib = missing; o.model = missing; }),
       "缺少 onnxruntime 动态库 " + missing + "（运行 tavik doctor --fix，或设 TAVIK_EMBED_ONNX_LIB）"},
      {"missing model", with([&](LocalOptions& o) { o.model = missing; o.tokens = missing; }),
       "缺少转写文件 " + missing + "（运行 tavik doctor --fix）"},
      {"empty tokens before the model is read",
       with([&](LocalOptions& o) { o.model = junk; o.tokens = empty; }),
       "缺少转写文件 " + empty + "（运行 tavik doctor --fix）"},
      {"VAD model is a directory", with([&](LocalOptions& o) { o.vad_model = dir.File(""); }),
       "缺少转写文件 " + dir.File("") + "（运行 tavik doctor --fix）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<Local>> e = NewLocal(c.opts, ProcessRuntime());
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), c.want);
  }
}

TEST(NewLocalTest, RefusesAVocabularyOfAnotherSize) {
  ScratchDir dir;
  LocalOptions opts = Options();
  Result<std::string> tokens = ReadFile(opts.tokens);
  ASSERT_TRUE(tokens.has_value());
  // Drops the last line. Searching from size - 2 skips the final newline and finds the one before
  // it: for "a 0\nb 1\n" (8 bytes) the search starts at 6, finds 3, and the first 4 bytes "a 0\n"
  // remain.
  std::string shorter = tokens->substr(0, tokens->rfind('\n', tokens->size() - 2) + 1);
  opts.tokens = dir.File("tokens.txt");
  WriteText(opts.tokens, shorter);
  Result<std::unique_ptr<Local>> e = NewLocal(opts, ProcessRuntime());
  ASSERT_FALSE(e.has_value());
  // The stock vocabulary has 32 entries; one line less gives 31, while the model's metadata still
  // says 32.
  EXPECT_EQ(e.error().message(), "tokens.txt 词表 31 与模型 vocab_size 32 不符");
}

TEST(NewLocalTest, ReportsALibraryThatIsNotAUsableRuntime) {
  struct Case {
    const char* name;
    std::string lib;
    std::string want_in_message;
  };
  // The first library loads but lacks the runtime's entry point; the second has it and reports a
  // version that is too old. Both must fail while the runtime is brought up, after the file checks
  // have passed.
  const Case cases[] = {
      {"another library", std::string(TAVIK_BIN_DIR) + "/vec0.so", "no OrtGetApiBase"},
      {"too old", TAVIK_ORT_FAKE_OLD_RUNTIME, "version 1.16.3 is too old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A runtime of its own: the process's may already be up, and then any
    // library path is accepted.
    onnxrt::Runtime runtime([] { return std::string(); });
    LocalOptions opts = Options();
    opts.onnx_lib = c.lib;
    // The lambda refers to the local runtime, which lives until the end of this loop pass and so
    // outlasts the call.
    Result<std::unique_ptr<Local>> e =
        NewLocal(opts, [&](std::string_view lib) { return runtime.Ensure(lib); });
    ASSERT_FALSE(e.has_value());
    const std::string& msg = e.error().message();
    // Only the prefix and the telling part are compared; the wording between them belongs to the
    // runtime loader.
    EXPECT_TRUE(msg.starts_with("初始化 onnxruntime: ")) << msg;
    EXPECT_NE(msg.find(c.want_in_message), std::string::npos) << msg;
  }
}

TEST(NewLocalTest, RefusesASenseVoiceModelOfAnotherInterface) {
  // The input list of an unchanged model, for the row that renames only the output.
  const std::string stock_in = "x:float x_length:int32 language:int32 text_norm:int32";
  const std::string want_tail = "不是 x:float x_length:int32 language:int32 text_norm:int32 → "
                                "logits:float";
  struct Case {
    const char* name;
    std::vector<std::string> generator_args;
    std::string inputs, outputs;
  };
  // Each row changes one name or one type, since the interface must match exactly: even a length
  // input of int64 instead of int32 is refused. The expected lists spell what the changed model
  // has, which the message must report.
  const Case cases[] = {
      {"features under another name", {"--rename=x:speech"},
       "speech:float x_length:int32 language:int32 text_norm:int32", "logits:float"},
      {"no text_norm", {"--rename=text_norm:use_itn"},
       "x:float x_length:int32 language:int32 use_itn:int32", "logits:float"},
      {"scores under another name", {"--rename=logits:ctc_logits"}, stock_in, "ctc_logits:float"},
      {"lengths as int64", {"--int64=x_length"},
       "x:float x_length:int64 language:int32 text_norm:int32", "logits:float"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<Local>> e = NewLocal(Options(c.generator_args), ProcessRuntime());
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), "加载 SenseVoice 会话: 模型输入 [" + c.inputs + "]、输出 [" +
                                       c.outputs + "] " + want_tail);
  }
}

TEST(NewLocalTest, RefusesAVadModelWithoutSeparateState) {
  LocalOptions opts = Options();
  opts.vad_model = opts.model;  // any other interface
  Result<std::unique_ptr<Local>> e = NewLocal(opts, ProcessRuntime());
  // The SenseVoice model is a valid file and opens under its own role first, so the failure comes
  // from the VAD session, as the prefix shows.
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().message().starts_with("加载 silero VAD 会话（需 h/c 状态的 v4 版）: "))
      << e.error().message();
}

TEST(NewLocalTest, AcceptsBothVadLayouts) {
  Result<std::string> renamed = testing_support::RenamedVad();
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
  LocalOptions stock = Options();
  // Both engines use the same SenseVoice model and differ only in the VAD file, so the layout must
  // have been read from that file.
  LocalOptions plain = stock;
  plain.vad_model = *renamed;
  Result<std::unique_ptr<Local>> a = NewLocal(stock, ProcessRuntime());
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ((*a)->vad_layout(), SileroVad::Layout::kStock);
  Result<std::unique_ptr<Local>> b = NewLocal(plain, ProcessRuntime());
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ((*b)->vad_layout(), SileroVad::Layout::kPlain);
}

// What the synthetic model spells back from its inputs (see
// testdata/sensevoice_model.py): language, text_norm, and whether x_length
// matched the frames.
TEST(LocalRecognizeTest, FeedsLanguageNormalisationAndLength) {
  struct Case {
    const char* name;
    std::vector<std::string> metadata;
    bool use_itn;
    std::string want_prefix;
  };
  // The last row gives another language the id 9 and leaves auto without one: the engine must fall
  // back to 0, not borrow that id. What follows "len" is not compared.
  const Case cases[] = {
      {"auto is 0, with ITN", {}, true, "lang0 itn len"},
      {"without ITN", {}, false, "lang0 noitn len"},
      {"the model's own id of auto", {"lang_auto=9"}, true, "lang9 itn len"},
      {"no id of auto", {"lang_auto=", "lang_zh=9"}, true, "lang0 itn len"},
  };
  // One second of a quiet tone of about 127 Hz (0.05 · 16000 / 2π), long enough for a model run.
  std::vector<float> samples(16000);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalOptions opts = Options(c.metadata);
    // Set after Options() because normalisation is chosen by the engine through the text_norm
    // input, not by the model's metadata.
    opts.use_itn = c.use_itn;
    Result<std::unique_ptr<Local>> e = NewLocal(opts, ProcessRuntime());
    ASSERT_TRUE(e.has_value()) << e.error().message();
    Result<std::string> text = (*e)->Recognize(samples);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_TRUE(text->starts_with(c.want_prefix)) << *text;
  }
}

TEST(LocalRecognizeTest, ASegmentShorterThanOneStackedFrameHasNoText) {
  Result<std::unique_ptr<Local>> e = NewLocal(Options(), ProcessRuntime());
  ASSERT_TRUE(e.has_value()) << e.error().message();
  // m = 7 frames need 400 + 160·6 = 1360 samples.
  std::vector<float> samples(1360, 0.2f);
  // One sample short: 1 + (1359 − 400) / 160 rounds down to 6 frames, while 1360 gives exactly 7.
  // The short segment is a success with empty text, not a failure.
  Result<std::string> none = (*e)->Recognize(std::span(samples).first(1359));
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(*none, "");
  Result<std::string> one = (*e)->Recognize(samples);
  ASSERT_TRUE(one.has_value()) << one.error().message();
  EXPECT_TRUE(one->starts_with("lang0 itn len")) << *one;
}

TEST(LocalRecognizeTest, RefusesLogitsOfAnotherVocabulary) {
  ScratchDir dir;
  // Only the metadata claims 31 entries; the model still puts out 32 scores per frame.
  LocalOptions opts = Options({"vocab_size=31"});
  Result<std::string> tokens = ReadFile(opts.tokens);
  ASSERT_TRUE(tokens.has_value());
  opts.tokens = dir.File("tokens.txt");
  // The vocabulary is cut to 31 lines as well, so it agrees with the metadata and construction
  // succeeds. The mismatch can then show only in the shape of the model's output.
  WriteText(opts.tokens, tokens->substr(0, tokens->rfind('\n', tokens->size() - 2) + 1));
  Result<std::unique_ptr<Local>> e = NewLocal(opts, ProcessRuntime());
  ASSERT_TRUE(e.has_value()) << e.error().message();
  // 16000 samples: 98 frames, 16 stacked frames, 3 more from the model.
  std::vector<float> samples(16000, 0.1f);
  Result<std::string> text = (*e)->Recognize(samples);
  ASSERT_FALSE(text.has_value());
  // The 19 is 16 stacked frames plus the model's 3, and the 32 is the score count that disagrees
  // with the declared 31.
  EXPECT_EQ(text.error().message(), "SenseVoice 输出形状异常 [1 19 32]");
}

TEST(LocalTranscribeTest, SpeechBecomesTimedSegmentsWithText) {
  ScratchDir dir;
  Result<SpeechFile> speech = TwoSentences(dir);
  ASSERT_TRUE(speech.has_value()) << speech.error().message();
  Result<std::shared_ptr<Local>> e = SharedLocal(Options());
  ASSERT_TRUE(e.has_value()) << Message(e);

  Result<std::vector<Segment>> segs = TranscribeContext(**e, speech->path, Context());
  ASSERT_TRUE(segs.has_value()) << segs.error().message();
  // Must stop the test on a mismatch, because the loop indexes the expected times by the position
  // of the segment.
  ASSERT_EQ(segs->size(), speech->speech.size());
  for (size_t i = 0; i < segs->size(); ++i) {
    SCOPED_TRACE(i);
    const Segment& s = (*segs)[i];
    // A tenth of a second, 1600 samples, is allowed either way, as the detector need not place a
    // border on the exact sample.
    EXPECT_NEAR(s.Start, speech->speech[i].first, 0.1);
    EXPECT_NEAR(s.End, speech->speech[i].second, 0.1);
    // Whole samples.
    EXPECT_EQ(s.Start * 16000, std::floor(s.Start * 16000));
    // Times are sample indices divided by 16000, so multiplying back gives a whole number: 1.5 s
    // is sample 24000.
    EXPECT_EQ(s.End * 16000, std::floor(s.End * 16000));
    EXPECT_TRUE(s.Text.starts_with("lang0 itn len")) << s.Text;
  }
}

TEST(LocalTranscribeTest, ConcurrentTranscriptionsOnOneEngineAgree) {
  ScratchDir dir;
  Result<SpeechFile> speech = TwoSentences(dir);
  ASSERT_TRUE(speech.has_value()) << speech.error().message();
  Result<std::shared_ptr<Local>> e = SharedLocal(Options());
  ASSERT_TRUE(e.has_value()) << Message(e);
  Result<std::vector<Segment>> alone = (*e)->Transcribe(speech->path);
  ASSERT_TRUE(alone.has_value()) << alone.error().message();
  // Without this, four empty lists would agree with an empty baseline and prove nothing.
  ASSERT_FALSE(alone->empty());

  constexpr int kThreads = 4;
  std::latch start(kThreads);
  std::vector<Result<std::vector<Segment>>> got(kThreads, Fail("not run"));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = (*e)->Transcribe(speech->path);
      });
    }
  }
  for (const auto& r : got) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Exact equality of times and text: any detector state or tensor contents leaking between
    // files that run at once could change a border or a text.
    EXPECT_EQ(*r, *alone);
  }
}

TEST(LocalTranscribeTest, SilenceAndEmptyFilesGiveNoSegments) {
  ScratchDir dir;
  const std::string silence = dir.File("silence.wav");
  // sox reads no input (-n) and writes three seconds of silence.
  ASSERT_TRUE(testing_support::Run("sox -n -r 16000 -c 1 -b 16 " +
                                   testing_support::ShellQuote(silence) + " trim 0 3"));
  const std::string empty = dir.File("empty.wav");
  // A WAV file with a header and no samples, the smallest input the reader has to accept.
  ASSERT_TRUE(internal::writePCMChunk(empty, {}).has_value());
  Result<std::shared_ptr<Local>> e = SharedLocal(Options());
  ASSERT_TRUE(e.has_value()) << Message(e);
  for (const std::string& wav : {silence, empty}) {
    SCOPED_TRACE(wav);
    Result<std::vector<Segment>> segs = (*e)->Transcribe(wav);
    // Finding no speech is a success with an empty list; callers can tell it from a failure.
    ASSERT_TRUE(segs.has_value()) << segs.error().message();
    EXPECT_TRUE(segs->empty());
  }
}

TEST(LocalTranscribeTest, IgnoresATrailingOddByte) {
  ScratchDir dir;
  Result<SpeechFile> speech = TwoSentences(dir);
  ASSERT_TRUE(speech.has_value()) << speech.error().message();
  const std::string raw = dir.File("speech.raw");
  // Raw output drops the header and leaves only the sample bytes, which are wrapped again below.
  ASSERT_TRUE(testing_support::Run("sox " + testing_support::ShellQuote(speech->path) + " -t raw " +
                                   testing_support::ShellQuote(raw)));
  Result<std::string> bytes = ReadFile(raw);
  ASSERT_TRUE(bytes.has_value());
  const std::string odd = dir.File("odd.wav");
  // One extra byte is half a 16-bit sample and makes the data length odd.
  ASSERT_TRUE(internal::writePCMChunk(odd, *bytes + "\x7f").has_value());

  Result<std::shared_ptr<Local>> e = SharedLocal(Options());
  ASSERT_TRUE(e.has_value()) << Message(e);
  Result<std::vector<Segment>> want = (*e)->Transcribe(speech->path);
  ASSERT_TRUE(want.has_value()) << want.error().message();
  Result<std::vector<Segment>> got = (*e)->Transcribe(odd);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Equal to the result for the untouched file, so the extra byte neither became a sample nor
  // shifted the others.
  EXPECT_EQ(*got, *want);
}

TEST(LocalTranscribeTest, RefusesOtherWavFormats) {
  ScratchDir dir;
  Result<std::shared_ptr<Local>> e = SharedLocal(Options());
  ASSERT_TRUE(e.has_value()) << Message(e);
  // Each format breaks one requirement and keeps the other two: the rate, the channel count, then
  // the sample width.
  for (const char* format : {"-r 44100 -c 1 -b 16", "-r 16000 -c 2 -b 16", "-r 16000 -c 1 -b 8"}) {
    SCOPED_TRACE(format);
    const std::string wav = dir.File("other.wav");
    // One second of a 440 Hz tone, written over the same path on each pass; the audio is valid and
    // only its format is refused.
    ASSERT_TRUE(testing_support::Run(std::string("sox -n ") + format + " " +
                                     testing_support::ShellQuote(wav) + " synth 1 sine 440"));
    Result<std::vector<Segment>> segs = (*e)->Transcribe(wav);
    ASSERT_FALSE(segs.has_value());
    EXPECT_EQ(segs.error().message(), "读取 WAV " + wav + ": 需要 16kHz 单声道 16-bit PCM WAV");
  }
}

TEST(LocalTranscribeTest, AnEndedContextReturnsItsFailureAndNoSegments) {
  ScratchDir dir;
  Result<SpeechFile> speech = TwoSentences(dir);
  ASSERT_TRUE(speech.has_value()) << speech.error().message();
  Result<std::shared_ptr<Local>> e = SharedLocal(Options());
  ASSERT_TRUE(e.has_value()) << Message(e);
  CancelSource src;
  // Cancelled before the call, so the outcome does not depend on how fast detection runs.
  src.Cancel();
  // The engine's own method, past the interface's early check.
  Result<std::vector<Segment>> segs = (*e)->TranscribeContext(speech->path, src.context());
  ASSERT_FALSE(segs.has_value());
  // Compared by identity and not by message, so the test holds even if the failure is wrapped on
  // its way out.
  EXPECT_TRUE(Is(segs.error(), ErrCanceled)) << segs.error().message();
}

}  // namespace
}  // namespace tavik::asr
