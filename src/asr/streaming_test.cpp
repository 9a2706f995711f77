#include "asr/streaming.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "asr/line_reader.h"
#include "asr/sherpa.h"
#include "asr/sherpa_test_support.h"
#include "base/file.h"
#include "base/strconv.h"
#include "base/path.h"

namespace tavik::asr {
namespace {

using testing::ElementsAre;
using testing::StartsWith;
using testing_support::FakeRun;
using testing_support::FakeSherpa;
using testing_support::RunTool;
using testing_support::SoxRaw;
using testing_support::Speech16k;

// Has to name a catalogue entry marked as streaming, which StreamingEngine checks; otherwise the
// tests would not reach the chunked path.
constexpr char kStreamingModelId[] = "sherpa-onnx-streaming-t-one-russian-2025-09-08";

// What "sherpa-onnx" prints for one file: its command line, its
// configuration, the file name and timing on standard error, and one JSON
// result line.
std::string ProgramOutput(std::string_view json_text) {
  // The text is pasted in as raw JSON, so callers bring their own quotes: "\"one\"" gives {"text":
  // "one", ...}. None of the log lines before it begins with "{", so the parser passes over them.
  return "/project/sherpa-onnx/csrc/parse-options.cc:Read:375 sherpa-onnx --num-threads=2 "
         "--tokens=/m/tokens.txt -- chunk.wav\n\n"
         "OnlineRecognizerConfig(feat_config=FeatureExtractorConfig(sampling_rate=16000, "
         "feature_dim=80, low_freq=20, high_freq=-400, dither=0), enable_endpoint=True)\n"
         "chunk.wav\n"
         "Elapsed seconds: 0.42, Real time factor (RTF): 0.014\n"
         "{\"text\": " + std::string(json_text) +
         ", \"tokens\": [\" GOOD\", \" MORNING\"], \"timestamps\": [0.64, 0.96], \"ys_probs\": "
         "[-0.1, -0.2], \"lm_probs\": [], \"context_scores\": [], \"segment\": 0, \"words\": [], "
         "\"start_time\": 0.00, \"is_final\": false}\n";
}

// Looks only at the top level of `dir`, where the work directory is made beside the input. An
// empty result after a call means that the directory was removed.
std::vector<std::string> ChunkDirs(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("asr-chunks-")) found.push_back(e.path());
  }
  return found;
}

Sherpa StreamingEngine(const FakeSherpa& fake) {
  Sherpa s;
  s.Bin = fake.path();
  s.ModelDir = "/m/t-one";
  s.VADModel = "/d/models/silero_vad.onnx";
  // An unknown id falls back to a default Model instead of dereferencing an empty optional, and
  // the expectation below then reports it.
  s.Model = asrmodels::Lookup(kStreamingModelId).value_or(asrmodels::Model{});
  EXPECT_TRUE(s.Model.streaming);
  return s;
}

Result<int64_t> SoxSamples(const std::string& wav) {
  Result<std::string> n = RunTool("sox", {"--i", "-s", wav});
  if (!n) return Fail(n.error());
  // The count comes with a line end, which has to go before the number is parsed.
  return strconv::Atoi(strings::TrimSpace(*n));
}

// Speech of 65 seconds covers two full chunks and a short last one. The middle run answers with
// blanks only, so the test also shows that a chunk without text leaves no segment and yet moves
// the clock: the next segment starts at 60, not 30.
TEST(StreamingTest, SixtyFiveSecondsRunInThreeChunksWithTrueTimes) {
  testsupport::TempDir dir;
  const std::string wav = dir.Join("speech.wav");
  ASSERT_TRUE(Speech16k("good morning everyone, this is the news", wav, 65));
  ASSERT_EQ(SoxSamples(wav).value_or(0), 65 * 16000);

  testsupport::TempDir prog_dir;
  FakeSherpa fake(prog_dir, kStreamingProgram,
                  {{.stdout_text = ProgramOutput("\" GOOD MORNING EVERYONE \"")},
                   {.stdout_text = ProgramOutput("\"   \"")},
                   {.stdout_text = ProgramOutput("\"THE END\"")}});
  Result<std::vector<Segment>> segs = StreamingEngine(fake).Transcribe(wav);
  ASSERT_TRUE(segs) << segs.error().message();
  EXPECT_EQ(*segs, (std::vector<Segment>{{0, 30, "GOOD MORNING EVERYONE"}, {60, 65, "THE END"}}));

  std::vector<std::vector<std::string>> runs = fake.Runs();
  ASSERT_EQ(runs.size(), 3u);
  // The path from the first run is expected in all three, because one chunk file is rewritten for
  // each run.
  const std::string chunk = runs[0].back();
  EXPECT_EQ(path::Base(chunk), "chunk.wav");
  EXPECT_EQ(path::Dir(path::Dir(chunk)), dir.path());
  EXPECT_THAT(path::Base(path::Dir(chunk)), StartsWith("asr-chunks-"));
  for (const std::vector<std::string>& args : runs) {
    EXPECT_THAT(args, ElementsAre("--num-threads=2", "--t-one-ctc-model=/m/t-one/model.onnx",
                                  "--tokens=/m/t-one/tokens.txt", "--left-padding=0", "--", chunk));
  }

  // The chunks hold 30, 30 and 5 seconds and together the whole audio.
  std::string joined;
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(SoxSamples(fake.Input(n)).value_or(0), n < 3 ? 480000 : 80000) << "chunk " << n;
    joined += SoxRaw(fake.Input(n)).value_or("");
  }
  // The fallbacks differ on purpose: if sox failed on both sides, "" and "?" would still not
  // match. EXPECT_TRUE keeps about 2 MB of raw samples out of a failure message.
  EXPECT_TRUE(joined == SoxRaw(wav).value_or("?"));
  EXPECT_TRUE(ChunkDirs(dir.path()).empty());
}

// The 40 seconds make two chunks; the first run succeeds and the second exits with 3. The call
// must fail as a whole, without handing back the segment from the first chunk.
TEST(StreamingTest, FailedRunQuotesTheFirst2000CharactersOfItsOutput) {
  testsupport::TempDir dir;
  const std::string wav = dir.Join("speech.wav");
  ASSERT_TRUE(Speech16k("one two three", wav, 40));
  std::string noise;
  // Each of these characters takes three bytes in UTF-8, so a limit counted in characters keeps
  // 6000 of the 9000 bytes, while one counted in bytes would keep 2000. The text goes to standard
  // error, so it also shows that this stream is captured.
  for (int i = 0; i < 3000; ++i) noise += "字";
  testsupport::TempDir prog_dir;
  FakeSherpa fake(prog_dir, kStreamingProgram,
                  {{.stdout_text = ProgramOutput("\"one\"")}, {.stderr_text = noise, .exit_code = 3}});
  Result<std::vector<Segment>> r = StreamingEngine(fake).Transcribe(wav);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "streaming sherpa-onnx: exit status 3: " + noise.substr(0, 2000 * 3));
  EXPECT_EQ(fake.Runs().size(), 2u);
  EXPECT_TRUE(ChunkDirs(dir.path()).empty());
}

// Least significant byte first, as RIFF sizes are stored: 3200 is 0x0C80 and becomes 80 0C 00 00.
std::string StreamLe32(uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8 & 0xff),
          static_cast<char>(v >> 16 & 0xff), static_cast<char>(v >> 24)};
}

// A 16 kHz mono 16-bit WAV file around `data`, however long.
std::string WavBytes(const std::string& data) {
  // The explicit length is needed because the bytes contain zeros; without it the string would end
  // at the first one.
  const std::string fmt("\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0", 16);
  return "RIFF" + StreamLe32(0) + "WAVE" + "fmt " + StreamLe32(16) + fmt + "data" +
         StreamLe32(static_cast<uint32_t>(data.size())) + data;
}

// One input and scripted program, with the way the transcription must end. An empty `wav_bytes`
// selects the sox-made file, which cannot be confused with WavBytes(""), since that still holds a
// 44-byte header.
struct EndCase {
  const char* name;
  // Writes the input file; empty for one made with sox at 44.1 kHz.
  std::string wav_bytes;
  std::vector<FakeRun> runs;
  const char* want_error;  // nullptr: success with no segments
  // Program starts expected; 0 means that the input was refused or ended before any chunk was
  // written.
  size_t want_runs;
};

// Lets GoogleTest print the case name instead of the members, one of which can be nearly a
// megabyte of audio.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class StreamingEndTest : public testing::TestWithParam<EndCase> {};

// Runs each case through TranscribeContext and checks three things whatever the outcome: the
// result, how often the program was started, and that no work directory stays behind.
TEST_P(StreamingEndTest, EndsWithoutLeavingItsWorkDirectory) {
  const EndCase& c = GetParam();
  testsupport::TempDir dir;
  const std::string wav = dir.Join("in.wav");
  if (c.wav_bytes.empty()) {
    ASSERT_TRUE(Speech16k("hello", dir.Join("speech.wav")));
    ASSERT_TRUE(RunTool("sox", {dir.Join("speech.wav"), "-r", "44100", wav}));
  } else {
    ASSERT_TRUE(WriteFile(wav, c.wav_bytes));
  }
  testsupport::TempDir prog_dir;
  FakeSherpa fake(prog_dir, kStreamingProgram, c.runs);
  Result<std::vector<Segment>> r = StreamingEngine(fake).TranscribeContext(wav, Context());
  if (c.want_error == nullptr) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->empty());
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want_error);
  }
  EXPECT_EQ(fake.Runs().size(), c.want_runs);
  EXPECT_TRUE(ChunkDirs(dir.path()).empty());
}

// An ordinary successful answer. In the odd_last_chunk case it lets the first chunk pass, so that
// the second is reached.
const FakeRun kSpoken{.stdout_text = ProgramOutput("\"words\"")};

// The 3200 zero bytes are 1600 samples, a tenth of a second, and so a single chunk. The odd case
// holds 960003 bytes: the first read takes 960000 and leads to one run, the second gets 3 bytes,
// which is not a whole number of samples, and fails before another run.
INSTANTIATE_TEST_SUITE_P(
    Ends, StreamingEndTest,
    testing::Values(
        EndCase{"empty_data_runs_nothing", WavBytes(""), {kSpoken}, nullptr, 0},
        EndCase{"empty_text_gives_no_segment", WavBytes(std::string(3200, '\0')),
                {{.stdout_text = ProgramOutput("\"\"")}}, nullptr, 1},
        EndCase{"odd_last_chunk", WavBytes(std::string(kStreamingChunkBytes + 3, '\0')), {kSpoken},
                "WAV PCM 长度不是完整采样", 1},
        EndCase{"other_sample_rate", "", {kSpoken}, "需要 16kHz 单声道 16-bit PCM WAV", 0},
        EndCase{"two_results", WavBytes(std::string(3200, '\0')),
                {{.stdout_text = ProgramOutput("\"a\"") + ProgramOutput("\"b\"")}},
                "streaming CLI 返回多条结果，期望单个 WAV", 1},
        EndCase{"no_result", WavBytes(std::string(3200, '\0')),
                {{.stdout_text = "a b 0.1 -- 0.2: offline style\n"}},
                "streaming CLI 缺少 JSON 转写结果（不能解析为离线 VAD 输出）", 1}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// Cancels while the second of three chunks is being recognised. The text from the first run must
// not come back, and the third run must not start.
TEST(StreamingTest, CancelledDuringARunGivesNoPartialResult) {
  testsupport::TempDir dir;
  const std::string wav = dir.Join("speech.wav");
  ASSERT_TRUE(Speech16k("one two three", wav, 70));
  testsupport::TempDir prog_dir;
  FakeSherpa fake(prog_dir, kStreamingProgram,
                  {{.stdout_text = ProgramOutput("\"one\"")},
                   {.script = "touch \"$D/started\"; sleep 600"}});
  const std::string started = path::Join(fake.log_dir(), "started");
  CancelSource cancel;
  // Waits for the file that run 2 creates rather than for a fixed time, so the cancel cannot come
  // before that run has begun. The thread is declared after `cancel` and `started`, so it is
  // joined before they are destroyed.
  std::jthread canceller([&] {
    while (!std::filesystem::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.Cancel();
  });
  Result<std::vector<Segment>> r = StreamingEngine(fake).TranscribeContext(wav, cancel.context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().message();
  EXPECT_EQ(fake.Runs().size(), 2u);
  EXPECT_TRUE(ChunkDirs(dir.path()).empty());
}

// The open error has to arrive with its kind intact, so that IsNotExist still recognises it, and
// before any program is started.
TEST(StreamingTest, MissingWavFailsWithTheOpenError) {
  testsupport::TempDir prog_dir;
  FakeSherpa fake(prog_dir, kStreamingProgram, {kSpoken});
  Result<std::vector<Segment>> r = StreamingEngine(fake).Transcribe(prog_dir.Join("none.wav"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_TRUE(fake.Runs().empty());
}

struct OutputCase {
  const char* name;
  std::string output;
  // An empty string is not the same as nullptr here: it expects success with an empty text.
  const char* want_text;   // nullptr: a failure
  const char* want_error;  // the failure's message
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class ParseStreamingOutputTest : public testing::TestWithParam<OutputCase> {};

TEST_P(ParseStreamingOutputTest, FindsTheOneResult) {
  const OutputCase& c = GetParam();
  Result<std::string> r = internal::parseStreamingOutput(c.output);
  if (c.want_text != nullptr) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want_text);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want_error);
  }
}

// The messages are spelled out again instead of shared with the parser, so a change of wording
// there shows up as a failure.
constexpr char kTwo[] = "streaming CLI 返回多条结果，期望单个 WAV";
constexpr char kNone[] = "streaming CLI 缺少 JSON 转写结果（不能解析为离线 VAD 输出）";

// In broken_json_ignored the first line lacks its closing quote and brace and is skipped, and the
// second still counts although no line end follows it. In two_results the second text is empty and
// yet makes the output ambiguous. In bad_utf8_repaired the byte 0xff comes back as U+FFFD, which
// is EF BF BD in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ParseStreamingOutputTest,
    testing::Values(
        OutputCase{"among_logs", ProgramOutput("\"  你好，世界 \""), "你好，世界", nullptr},
        OutputCase{"indented_crlf", "log\r\n   {\"text\":\"x\"}  \r\n", "x", nullptr},
        OutputCase{"empty_text", "{\"text\": \"\"}\n", "", nullptr},
        OutputCase{"object_without_text_ignored", "{\"segment\": 0}\n{\"text\": \"y\"}\n", "y", nullptr},
        OutputCase{"text_not_a_string_ignored", "{\"text\": 5}\n{\"text\": null}\n", nullptr, kNone},
        OutputCase{"broken_json_ignored", "{\"text\": \"cut\n{\"text\": \"z\"}", "z", nullptr},
        OutputCase{"array_line_ignored", "[{\"text\": \"no\"}]\n", nullptr, kNone},
        OutputCase{"bad_utf8_repaired", "{\"text\": \"a\xff\"}\n", "a\xEF\xBF\xBD", nullptr},
        OutputCase{"escapes", R"({"text": "\u4f60\u597d \"q\""})", "你好 \"q\"", nullptr},
        OutputCase{"two_results", "{\"text\": \"a\"}\n{\"text\": \"\"}\n", nullptr, kTwo},
        OutputCase{"offline_lines_are_not_results", "0.0 -- 1.0: text\n", nullptr, kNone},
        OutputCase{"nothing", "", nullptr, kNone}),
    [](const testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

// Tries both sides of the limit, 4194303 and 4194304 bytes, line end not counted.
TEST(ParseStreamingOutputLimitTest, LineOf4MiBFailsWithTheReaderError) {
  constexpr size_t kLimit = 4 * 1024 * 1024;
  const std::string head = "{\"text\": \"";
  const std::string tail = "\"}";
  // `bytes` is the length of the whole line and must be at least 12, the size of head and tail
  // together, or the subtraction would wrap. The longest accepted line thus carries a text of
  // 4194291 characters.
  auto json_line = [&](size_t bytes) { return head + std::string(bytes - head.size() - tail.size(), 'a') + tail; };

  Result<std::string> longest = internal::parseStreamingOutput("log\n" + json_line(kLimit - 1) + "\n");
  ASSERT_TRUE(longest) << longest.error().message();
  EXPECT_EQ(longest->size(), kLimit - 1 - head.size() - tail.size());

  // A good result stands before the long line, so this also shows that a text already found does
  // not hide the reader's error.
  Result<std::string> too_long =
      internal::parseStreamingOutput("{\"text\": \"x\"}\n" + json_line(kLimit) + "\n");
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(Is(too_long.error(), ErrLineTooLong));
  EXPECT_EQ(too_long.error().message(), "bufio.Scanner: token too long");
}

}  // namespace
}  // namespace tavik::asr
