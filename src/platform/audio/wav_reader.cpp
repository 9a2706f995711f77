/*
 * Reads a WAV file front to back through a descriptor, without seeking. FindPCM16 consumes the
 * RIFF header and then chunk after chunk, and stops right behind the "data" header, so that
 * PCMStream continues from the file's current position. Both share that position: reading the
 * InputFile directly in between would shift the stream. ReadExactly, Skip and ReadFull all loop
 * over Read, because one read may return fewer bytes than asked.
 */
#include "platform/audio/wav_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tavik::audio {
namespace {

constexpr uint32_t kSampleRate = 16000;
constexpr uint16_t kChannels = 1;
constexpr uint16_t kBitsPerSample = 16;
constexpr uint16_t kFormatPCM = 1;
constexpr uint32_t kFmtSize = 16;

uint16_t Le16(const char* p) {
  // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended where char
  // is signed, which would set the high bits of the result.
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) |
                               static_cast<unsigned char>(p[1]) << 8);
}

uint32_t Le32(const char* p) {
  return static_cast<uint32_t>(Le16(p)) | static_cast<uint32_t>(Le16(p + 2)) << 16;
}

}  // namespace

Result<InputFile> InputFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  return InputFile(fd, path);
}

Result<size_t> InputFile::Read(std::span<char> out) {
  while (true) {
    ssize_t n = ::read(fd_.get(), out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    // A signal can interrupt a read before it transfers anything; that is retried, and callers see
    // only other errors.
    if (errno != EINTR) return Fail(Error::FromErrno("read", path_, errno));
  }
}

Result<void> InputFile::ReadExactly(std::span<char> out) {
  size_t got = 0;
  while (got < out.size()) {
    Result<size_t> n = Read(out.subspan(got));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(got == 0 ? ErrEOF : ErrUnexpectedEOF);
    got += *n;
  }
  return {};
}

Result<void> InputFile::Skip(uint64_t n) {
  std::array<char, 16 * 1024> scratch;
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, scratch.size()));
    Result<size_t> got = Read(std::span<char>(scratch.data(), want));
    if (!got) return Fail(got.error());
    if (*got == 0) return Fail(ErrEOF);
    n -= *got;
  }
  return {};
}

Result<size_t> PCMStream::ReadFull(std::span<char> out) {
  // The minimum is taken in 64 bits and never exceeds out.size(), so the cast loses nothing. With
  // 5 bytes remaining and a 3-byte buffer, successive calls return 3, 2 and 0.
  size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), remaining_));
  size_t got = 0;
  while (got < want) {
    Result<size_t> n = file_->Read(out.subspan(got, want - got));
    if (!n) return Fail(n.error());
    if (*n == 0) {
      // With nothing remaining, later calls compute a want of 0 and return 0 without touching the
      // file.
      remaining_ = 0;  // the file ended before the chunk did
      break;
    }
    got += *n;
    remaining_ -= *n;
  }
  return got;
}

Result<PCMStream> FindPCM16(InputFile& file, const WavTexts& texts) {
  std::array<char, 12> riff;
  if (Result<void> r = file.ReadExactly(riff); !r) return Fail(r.error());
  if (std::memcmp(riff.data(), "RIFF", 4) != 0 || std::memcmp(riff.data() + 8, "WAVE", 4) != 0) {
    return Fail(std::string(texts.not_wave));
  }
  bool format_ok = false;
  while (true) {
    std::array<char, 8> header;
    if (Result<void> r = file.ReadExactly(header); !r) return Fail(r.error());
    const uint32_t size = Le32(header.data() + 4);
    // The declared size leaves out the pad byte. Being 64-bit, pad also widens the sums below, so
    // size 0xFFFFFFFF plus 1 does not wrap to 0.
    const uint64_t pad = size % 2;
    if (std::memcmp(header.data(), "data", 4) == 0) {
      if (!format_ok) return Fail(std::string(texts.not_pcm16));
      return PCMStream(file, size);
    }
    if (std::memcmp(header.data(), "fmt ", 4) == 0) {
      if (size < kFmtSize) return Fail(std::string(texts.short_fmt));
      std::array<char, kFmtSize> fmt;
      if (Result<void> r = file.ReadExactly(fmt); !r) return Fail(r.error());
      format_ok = Le16(fmt.data()) == kFormatPCM && Le16(fmt.data() + 2) == kChannels &&
                  Le32(fmt.data() + 4) == kSampleRate && Le16(fmt.data() + 14) == kBitsPerSample;
      // The size check above keeps the subtraction from wrapping. A size of 18 skips 2 bytes; a
      // size of 17 skips 1 plus the pad byte.
      if (Result<void> r = file.Skip(size - kFmtSize + pad); !r) return Fail(r.error());
      continue;
    }
    if (Result<void> r = file.Skip(size + pad); !r) return Fail(r.error());
  }
}

}  // namespace tavik::audio
