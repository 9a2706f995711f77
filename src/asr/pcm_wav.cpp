/*
 * Accepts 16 kHz mono 16-bit PCM WAV input through the shared audio reader and writes raw samples
 * out as WAV files with a fixed 44-byte header. Reading adds only the messages for three kinds of
 * refusal. Writing fills the header through the little-endian helpers, then sends header and
 * samples to one descriptor.
 */
#include "asr/pcm_wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/owned_fd.h"

namespace tavik::asr::internal {
namespace {

constexpr uint32_t kWavSampleRate = 16000;
constexpr uint16_t kChannels = 1;
constexpr uint16_t kBitsPerSample = 16;
constexpr uint16_t kFormatPCM = 1;
constexpr uint32_t kFmtSize = 16;

void PutLe16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v & 0xff);
  p[1] = static_cast<char>(v >> 8);
}

void PutLe32(char* p, uint32_t v) {
  PutLe16(p, static_cast<uint16_t>(v & 0xffff));
  PutLe16(p + 2, static_cast<uint16_t>(v >> 16));
}

}  // namespace

Result<PCMStream> pcmWAV(InputFile& file) {
  return audio::FindPCM16(file, {.not_wave = "需要 PCM RIFF WAV",
                                 .short_fmt = "无效 WAV fmt",
                                 .not_pcm16 = "需要 16kHz 单声道 16-bit PCM WAV"});
}

Result<void> writePCMChunk(const std::string& path, std::string_view samples) {
  const auto data_size = static_cast<uint32_t>(samples.size());
  std::array<char, 44> h{};
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size leaves out its own 8-byte tag and size field, so it is 44 - 8 = 36 plus the
  // samples: 6 sample bytes give 42.
  PutLe32(h.data() + 4, data_size + 36);
  std::memcpy(h.data() + 8, "WAVE", 4);
  std::memcpy(h.data() + 12, "fmt ", 4);
  PutLe32(h.data() + 16, kFmtSize);
  PutLe16(h.data() + 20, kFormatPCM);
  PutLe16(h.data() + 22, kChannels);
  PutLe32(h.data() + 24, kWavSampleRate);
  PutLe32(h.data() + 28, kWavSampleRate * kChannels * kBitsPerSample / 8);
  PutLe16(h.data() + 32, kChannels * kBitsPerSample / 8);
  PutLe16(h.data() + 34, kBitsPerSample);
  std::memcpy(h.data() + 36, "data", 4);
  PutLe32(h.data() + 40, data_size);

  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(Error::FromErrno("open", path, errno));
  Result<void> r = WriteAll(fd.get(), std::string_view(h.data(), h.size()), path);
  if (r) r = WriteAll(fd.get(), samples, path);
  // Close runs even after a failed write, but its error counts only if both writes succeeded, so
  // the first failure is the one returned.
  if (fd.Close() != 0 && r) r = Fail(Error::FromErrno("close", path, errno));
  return r;
}

}  // namespace tavik::asr::internal
