// The WAV handling of streaming transcription: finding the samples of a
// 16 kHz mono 16-bit PCM WAV file without loading it, and writing a chunk of
// samples as a small WAV file of its own.
//
//   Result<internal::InputFile> f = internal::InputFile::Open(wav);
//   Result<internal::PCMStream> pcm = internal::pcmWAV(*f);
//   Result<size_t> n = pcm->ReadFull(buffer);      // 0 at the end
//   internal::writePCMChunk(dir + "/chunk.wav", {buffer.data(), *n});
//
// Short reads fail with ErrEOF when nothing was read and with
// ErrUnexpectedEOF (onnx_metadata.h) when part of what was needed came.
// One thread at a time per file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tavik::asr {

inline const Error ErrEOF = Error::Sentinel("EOF");

namespace internal {

// A file open for reading, closed when the object goes. Move-only.
class InputFile {
 public:
  // Errors read as Go's ("open /x: no such file or directory").
  [[nodiscard]] static Result<InputFile> Open(const std::string& path);
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Up to out.size() bytes; 0 only at the end of the file.
  [[nodiscard]] Result<size_t> Read(std::span<char> out);
  // Fills `out` completely: ErrEOF when the file had nothing left,
  // ErrUnexpectedEOF when it ended part way.
  [[nodiscard]] Result<void> ReadExactly(std::span<char> out);
  // Reads past `n` bytes; ErrEOF when the file ends first.
  [[nodiscard]] Result<void> Skip(uint64_t n);

 private:
  InputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// The bytes of a WAV file's "data" chunk, read on from where pcmWAV left
// the file, which it borrows and which must outlive it.
class PCMStream {
 public:
  PCMStream(InputFile& file, uint64_t size) : file_(&file), remaining_(size) {}

  // Fills `out` as far as the chunk and the file go: fewer bytes only at
  // the end of either (a chunk declared longer than the file ends with the
  // file, without failure), 0 once nothing is left.
  [[nodiscard]] Result<size_t> ReadFull(std::span<char> out);

 private:
  InputFile* file_;
  uint64_t remaining_;
};

// Walks the RIFF chunks from the start of the file up to "data". Fails with
// "需要 PCM RIFF WAV" when the file is not RIFF/WAVE, "无效 WAV fmt" for a
// "fmt " chunk under 16 bytes, "需要 16kHz 单声道 16-bit PCM WAV" when the
// last "fmt " before "data" is not 16 kHz mono 16-bit PCM (or there is none),
// and with the read failure when a header is cut short or a skipped chunk
// runs past the end. Chunks of odd size are followed by a pad byte.
[[nodiscard]] Result<PCMStream> pcmWAV(InputFile& file);

// Writes `samples` (16 kHz mono 16-bit little-endian) as a WAV file with the
// canonical 44-byte header, mode 0600, replacing any earlier file.
// REQUIRES: samples.size() + 36 fits 32 bits (a chunk is far smaller).
[[nodiscard]] Result<void> writePCMChunk(const std::string& path, std::string_view samples);

}  // namespace internal
}  // namespace tavik::asr
