// Reading 16 kHz mono 16-bit PCM WAV files (the form the media layer's audio
// extraction writes) without loading them: the RIFF chunks are walked up to
// "data", which is then read as a stream.
//
//   Result<audio::InputFile> f = audio::InputFile::Open(path);
//   Result<audio::PCMStream> pcm = audio::FindPCM16(*f, kMyTexts);
//   Result<size_t> n = pcm->ReadFull(buffer);          // 0 at the end
//
// Short reads fail with ErrEOF when nothing was read and ErrUnexpectedEOF
// when part of what was needed came (base/eof.h). One thread at a time per
// file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/eof.h"
#include "base/error.h"
#include "base/owned_fd.h"

namespace tavik::audio {

// A file open for reading, closed when the object goes. Move-only.
class InputFile {
 public:
  // Errors read as Go's ("open /x: no such file or directory").
  [[nodiscard]] static Result<InputFile> Open(const std::string& path);
  InputFile(InputFile&& other) noexcept = default;
  InputFile& operator=(InputFile&& other) noexcept = default;

  // Up to out.size() bytes; 0 only at the end of the file.
  [[nodiscard]] Result<size_t> Read(std::span<char> out);
  // Fills `out` completely: ErrEOF when the file had nothing left,
  // ErrUnexpectedEOF when it ended part way.
  [[nodiscard]] Result<void> ReadExactly(std::span<char> out);
  // Reads past `n` bytes; ErrEOF when the file ends first.
  [[nodiscard]] Result<void> Skip(uint64_t n);

 private:
  InputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  OwnedFd fd_;
  std::string path_;
};

// The bytes of a WAV file's "data" chunk, read on from where FindPCM16 left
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

// The messages of a caller's own refusals; each caller words them its way.
struct WavTexts {
  std::string_view not_wave;    // the first 12 bytes are not "RIFF" .... "WAVE"
  std::string_view short_fmt;   // a "fmt " chunk under 16 bytes
  std::string_view not_pcm16;   // "data" reached without a 16 kHz mono 16-bit PCM "fmt "
};

// Walks the RIFF chunks from the start of the file up to "data": the last
// "fmt " read before it must give format tag 1, 1 channel, 16000 Hz and 16
// bits (byte rate and block alignment are not checked; bytes past the first
// 16 are skipped). Other chunks are skipped; a chunk of odd size is followed
// by a pad byte. A header cut short or a skip past the end fails with the
// read error.
[[nodiscard]] Result<PCMStream> FindPCM16(InputFile& file, const WavTexts& texts);

}  // namespace tavik::audio
