/*
 * Checks the chunk walk of pcmWAV and the bytes made by writePCMChunk, against hand-built data and
 * against what sox reads. The reading tests go through ReadAllPCM, which opens a file, finds its
 * data and drains it, passing back the first failure of any step. The layout table assembles its
 * files in memory from Wave, Chunk and FmtBody, so a case can hold a wrong size or a cut header.
 */
#include "asr/pcm_wav.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "asr/onnx_metadata.h"
#include "asr/sherpa_test_support.h"
#include "base/file.h"

namespace tavik::asr::internal {
namespace {

using testing_support::RunTool;
using testing_support::SoxRaw;
using testing_support::Speech16k;

// The braces build a string of exactly two characters, so zero bytes are kept: 16 gives 0x10 0x00.
std::string Le16(uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
std::string Le32(uint32_t v) { return Le16(v & 0xffff) + Le16(static_cast<uint16_t>(v >> 16)); }

// A RIFF chunk: id, declared size (the body's unless given), body, and the
// pad byte after an odd body.
std::string Chunk(std::string_view id, std::string_view body, int64_t declared = -1) {
  std::string c(id);
  c += Le32(static_cast<uint32_t>(declared < 0 ? body.size() : declared));
  c += body;
  // Padding follows the body's real length, so a false declared size changes nothing but the size
  // field.
  if (body.size() % 2 != 0) c += '\0';
  return c;
}

// Gives a 16-byte body, with block size and byte rate derived from the rest: mono 16-bit at 16000
// has 2-byte blocks and 32000 bytes per second.
std::string FmtBody(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
  const uint16_t block = static_cast<uint16_t>(channels * bits / 8);
  return Le16(format) + Le16(channels) + Le32(rate) + Le32(rate * block) + Le16(block) + Le16(bits);
}

const std::string kGoodFmt = Chunk("fmt ", FmtBody(1, 1, 16000, 16));
const std::string kSamples = "\x01\x02\x03\x04\x05\x06";

// The RIFF size is left at 0 whatever follows, so the cases that expect samples also require a
// reader that does not rely on it.
std::string Wave(const std::string& chunks) { return "RIFF" + Le32(0) + "WAVE" + chunks; }

// Everything the data stream yields, read in pieces of `piece` bytes.
Result<std::string> ReadAllPCM(const std::string& file, size_t piece = 4096) {
  Result<InputFile> f = InputFile::Open(file);
  if (!f) return Fail(f.error());
  Result<PCMStream> pcm = pcmWAV(*f);
  if (!pcm) return Fail(pcm.error());
  std::string all;
  std::vector<char> buf(piece);
  while (true) {
    Result<size_t> n = pcm->ReadFull(buf);
    if (!n) return Fail(n.error());
    // Zero bytes is the normal end of the data. A shorter last piece is appended by its count, so
    // stale buffer bytes stay out.
    if (*n == 0) return all;
    all.append(buf.data(), *n);
  }
}

TEST(PcmWavTest, SoxWavYieldsTheSamplesSoxDecodes) {
  testsupport::TempDir dir;
  const std::string wav = dir.Join("speech.wav");
  ASSERT_TRUE(Speech16k("the quick brown fox", wav)) << "speech";
  Result<std::string> want = SoxRaw(wav);
  ASSERT_TRUE(want) << want.error().message();
  // 16000 bytes is half a second at 32000 bytes per second, enough to rule out a match between two
  // nearly empty results.
  ASSERT_GT(want->size(), 16000u);
  // An odd piece size: reads must not depend on sample alignment.
  Result<std::string> got = ReadAllPCM(wav, 4097);
  ASSERT_TRUE(got) << got.error().message();
  // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the raw audio.
  EXPECT_TRUE(*got == *want) << got->size() << " bytes, want " << want->size();
}

TEST(PcmWavTest, OtherAudioFormatsAreRefusedBeforeTheSamples) {
  testsupport::TempDir dir;
  const std::string wav = dir.Join("speech.wav");
  ASSERT_TRUE(Speech16k("hello", wav));
  // The first four variants change one property of the accepted format: rate, channels, then
  // sample width twice. The last changes encoding and width together.
  const std::vector<std::vector<std::string>> variants = {
      {"-r", "44100", "-c", "1", "-b", "16"},
      {"-r", "16000", "-c", "2", "-b", "16"},
      {"-r", "16000", "-c", "1", "-b", "8"},
      {"-r", "16000", "-c", "1", "-b", "24"},
      {"-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32"},
  };
  for (size_t i = 0; i < variants.size(); ++i) {
    // sox applies format options to the file named after them, so they go between the input and
    // the output.
    std::vector<std::string> args = {wav};
    args.insert(args.end(), variants[i].begin(), variants[i].end());
    const std::string out = dir.Join("v" + std::to_string(i) + ".wav");
    args.push_back(out);
    ASSERT_TRUE(RunTool("sox", args));
    SCOPED_TRACE(strings::Join(variants[i], " "));
    Result<std::string> r = ReadAllPCM(out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "需要 16kHz 单声道 16-bit PCM WAV");
  }
}

// A string literal given for want selects the const char* alternative, meaning an error message.
// Expected data must therefore already be a std::string, which is why empty data is written as
// std::string() and not as a bare literal.
struct LayoutCase {
  const char* name;
  std::string file;
  // The data bytes, or the failure: a message or a sentinel.
  std::variant<std::string, const char*, const Error*> want;
};

// GoogleTest calls this to show a parameter, so failures name the case in place of dumping its
// bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class PcmWavLayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(PcmWavLayoutTest, WalksTheChunks) {
  const LayoutCase& c = GetParam();
  testsupport::TempDir dir;
  const std::string file = dir.Join("in.wav");
  ASSERT_TRUE(WriteFile(file, c.file));
  Result<std::string> got = ReadAllPCM(file);
  if (const std::string* data = std::get_if<std::string>(&c.want)) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *data);
  } else if (const char* const* msg = std::get_if<const char*>(&c.want)) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), *msg);
  } else {
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), *std::get<const Error*>(c.want))) << got.error().message();
  }
}

// LIST with "abc" takes 8 + 3 + 1 bytes, so a reader that forgot the pad would look for the next
// header one byte early. After the good fmt chunk the file may end on a chunk boundary, which is
// ErrEOF, or 3 bytes into a header, which is ErrUnexpectedEOF. Likewise 4 of 16 fmt bytes give
// ErrUnexpectedEOF, while a skipped LIST that declares 100 bytes and holds 4 gives ErrEOF. A data
// chunk declaring 1000 bytes simply yields the 6 it has.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PcmWavLayoutTest,
    testing::Values(
        LayoutCase{"plain", Wave(kGoodFmt + Chunk("data", kSamples)), kSamples},
        LayoutCase{"odd_chunk_and_its_pad_skipped",
                   Wave(kGoodFmt + Chunk("LIST", "abc") + Chunk("data", kSamples)), kSamples},
        LayoutCase{"chunk_before_fmt_skipped",
                   Wave(Chunk("JUNK", std::string(28, 'j')) + kGoodFmt + Chunk("data", kSamples)),
                   kSamples},
        LayoutCase{"long_fmt_rest_skipped",
                   Wave(Chunk("fmt ", FmtBody(1, 1, 16000, 16) + Le16(0)) + Chunk("data", kSamples)),
                   kSamples},
        LayoutCase{"odd_fmt_and_its_pad_skipped",
                   Wave(Chunk("fmt ", FmtBody(1, 1, 16000, 16) + "x") + Chunk("data", kSamples)),
                   kSamples},
        LayoutCase{"later_fmt_makes_it_good",
                   Wave(Chunk("fmt ", FmtBody(1, 1, 44100, 16)) + kGoodFmt + Chunk("data", kSamples)),
                   kSamples},
        LayoutCase{"data_longer_than_file_read_to_its_end",
                   Wave(kGoodFmt + Chunk("data", kSamples, 1000)), kSamples},
        LayoutCase{"bytes_after_data_not_read",
                   Wave(kGoodFmt + Chunk("data", kSamples) + Chunk("LIST", "tail")), kSamples},
        LayoutCase{"empty_data", Wave(kGoodFmt + Chunk("data", "")), std::string()},
        LayoutCase{"later_fmt_makes_it_bad",
                   Wave(kGoodFmt + Chunk("fmt ", FmtBody(1, 2, 16000, 16)) + Chunk("data", kSamples)),
                   "需要 16kHz 单声道 16-bit PCM WAV"},
        LayoutCase{"data_before_fmt", Wave(Chunk("data", kSamples) + kGoodFmt),
                   "需要 16kHz 单声道 16-bit PCM WAV"},
        LayoutCase{"extensible_format", Wave(Chunk("fmt ", FmtBody(0xFFFE, 1, 16000, 16)) +
                                             Chunk("data", kSamples)),
                   "需要 16kHz 单声道 16-bit PCM WAV"},
        LayoutCase{"short_fmt", Wave(Chunk("fmt ", std::string(14, '\0')) + Chunk("data", kSamples)),
                   "无效 WAV fmt"},
        LayoutCase{"not_riff", "RIFX" + Le32(0) + "WAVE" + kGoodFmt, "需要 PCM RIFF WAV"},
        LayoutCase{"not_wave", "RIFF" + Le32(0) + "AVI " + kGoodFmt, "需要 PCM RIFF WAV"},
        LayoutCase{"empty_file", "", &ErrEOF},
        LayoutCase{"cut_in_riff_header", "RIFF\x10", &ErrUnexpectedEOF},
        LayoutCase{"no_data_chunk", Wave(kGoodFmt), &ErrEOF},
        LayoutCase{"cut_in_chunk_header", Wave(kGoodFmt + "dat"), &ErrUnexpectedEOF},
        LayoutCase{"cut_in_fmt", Wave("fmt " + Le32(16) + std::string("\x01\0\x01\0", 4)), &ErrUnexpectedEOF},
        LayoutCase{"skip_past_end", Wave(kGoodFmt + "LIST" + Le32(100) + "abcd"), &ErrEOF}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(PcmWavTest, MissingFileFailsWithTheOpenError) {
  Result<InputFile> f = InputFile::Open("/nonexistent/dir/a.wav");
  ASSERT_FALSE(f);
  EXPECT_TRUE(IsNotExist(f.error()));
  EXPECT_EQ(f.error().message(), "open /nonexistent/dir/a.wav: no such file or directory");
}

TEST(WritePcmChunkTest, WritesTheCanonicalHeaderSoxReads) {
  testsupport::TempDir dir;
  const std::string file = dir.Join("chunk.wav");
  ASSERT_TRUE(writePCMChunk(file, kSamples));

  // Counted by hand: 6 sample bytes + 36, 16000 = 0x3e80, 32000 = 0x7d00.
  const std::string want_header(
      "RIFF\x2a\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\x06\0\0\0",
      44);
  Result<std::string> bytes = ReadFile(file);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, want_header + kSamples);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // sox gives a second reading of the header, apart from the byte comparison. Its -s option counts
  // samples, so 6 bytes at 2 each give 3.
  for (const auto& [option, want] : std::vector<std::pair<std::string, std::string>>{
           {"-r", "16000"}, {"-c", "1"}, {"-b", "16"}, {"-s", "3"}, {"-e", "Signed Integer PCM"}}) {
    Result<std::string> info = RunTool("sox", {"--i", option, file});
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(strings::TrimSpace(*info), want) << option;
  }
}

TEST(WritePcmChunkTest, ReplacesAnEarlierLongerFile) {
  testsupport::TempDir dir;
  const std::string file = dir.Join("chunk.wav");
  ASSERT_TRUE(writePCMChunk(file, std::string(1000, '\x7f')));
  ASSERT_TRUE(writePCMChunk(file, "\x01\x02"));
  Result<std::string> samples = SoxRaw(file);
  ASSERT_TRUE(samples) << samples.error().message();
  EXPECT_EQ(*samples, "\x01\x02");
  // The header and one sample make 44 + 2 bytes. The sample check alone could miss leftovers, as
  // they would lie beyond the declared data; without truncation the file would keep its earlier
  // 1044 bytes.
  EXPECT_EQ(ReadFile(file)->size(), 46u);
}

}  // namespace
}  // namespace tavik::asr::internal
