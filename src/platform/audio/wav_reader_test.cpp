/*
 * Builds small WAV files in memory, writes them to a temporary directory and reads them back
 * through the same sequence a caller uses: Open, FindPCM16, then ReadFull until it returns 0. The
 * tests cover the bytes delivered, the caller's texts on refusal, and which end-of-file error a
 * truncated file gives.
 */
#include "platform/audio/wav_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "tests/support/programs.h"

namespace tavik::audio {
namespace {

std::string Le16(uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
std::string Le32(uint32_t v) { return Le16(v & 0xffff) + Le16(static_cast<uint16_t>(v >> 16)); }

std::string Chunk(std::string_view id, std::string_view body) {
  // The size field counts the body alone; the pad byte added below is not included, as the reader
  // expects.
  std::string c = std::string(id) + Le32(static_cast<uint32_t>(body.size())) + std::string(body);
  if (body.size() % 2 != 0) c += '\0';
  return c;
}

std::string Fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  // For 1 channel at 16 bits the block is 2 bytes, which makes the byte rate 32000 at 16000 Hz.
  const uint16_t block = static_cast<uint16_t>(channels * bits / 8);
  return Chunk("fmt ", Le16(tag) + Le16(channels) + Le32(rate) + Le32(rate * block) + Le16(block) +
                           Le16(bits));
}

constexpr WavTexts kTexts{"not wave", "short fmt", "not pcm16"};

Result<std::string> ReadData(const testsupport::TempDir& dir, const std::string& bytes) {
  const std::string path = dir.Join("in.wav");
  if (auto w = WriteFile(path, bytes); !w) return Fail(w.error());
  Result<InputFile> f = InputFile::Open(path);
  if (!f) return Fail(f.error());
  Result<PCMStream> pcm = FindPCM16(*f, kTexts);
  if (!pcm) return Fail(pcm.error());
  std::string all;
  // A 5-byte chunk therefore arrives as 3, then 2 bytes.
  std::vector<char> buf(3);  // pieces smaller than a sample
  while (true) {
    Result<size_t> n = pcm->ReadFull(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return all;
    all.append(buf.data(), *n);
  }
}

TEST(WavReaderTest, ReadsTheDataChunkAfterSkippingOthers) {
  testsupport::TempDir dir;
  // The 3-byte "LIST" body forces a pad byte; without skipping it, the reader would take the next
  // header one byte early. The chunk after "data" shows that the stream stops at the declared 5
  // bytes. The RIFF size can be 0 because the reader does not look at it.
  const std::string wave = "RIFF" + Le32(0) + "WAVE" + Chunk("LIST", "odd") + Fmt(1, 1, 16000, 16) +
                           Chunk("data", "\x01\x02\x03\x04\x05") + Chunk("LIST", "after");
  Result<std::string> got = ReadData(dir, wave);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "\x01\x02\x03\x04\x05");
}

TEST(WavReaderTest, RefusalsUseTheCallersTexts) {
  testsupport::TempDir dir;
  const std::string head = "RIFF" + Le32(0) + "WAVE";
  // Each case breaks one thing: the form name, the "fmt " length (15, one under the minimum), the
  // channel count, and the order, where a valid "fmt " comes too late because "data" already ends
  // the walk.
  const struct {
    std::string bytes;
    const char* want;
  } cases[] = {
      {"RIFF" + Le32(0) + "WAVX" + Fmt(1, 1, 16000, 16), "not wave"},
      {head + Chunk("fmt ", std::string(15, '\0')), "short fmt"},
      {head + Fmt(1, 2, 16000, 16) + Chunk("data", "ab"), "not pcm16"},
      {head + Chunk("data", "ab") + Fmt(1, 1, 16000, 16), "not pcm16"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = ReadData(dir, c.bytes);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Only 3 of the 8 header bytes exist, so ReadExactly stops part way.
  Result<std::string> cut = ReadData(dir, head + "fmt");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), ErrUnexpectedEOF)) << cut.error().message();
  // Here the file ends exactly between chunks, so the next header read gets no bytes at all, which
  // is the plain ErrEOF.
  Result<std::string> none = ReadData(dir, head + Fmt(1, 1, 16000, 16));
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrEOF)) << none.error().message();
}

}  // namespace
}  // namespace tavik::audio
