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
// ErrUnexpectedEOF (onnx_metadata.h) when part of what was needed came; both
// are the shared ones of base/eof.h.
// One thread at a time per file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/eof.h"
#include "base/error.h"
#include "platform/audio/wav_reader.h"

namespace tavik::asr {

inline const Error ErrEOF = tavik::ErrEOF;

namespace internal {

// The file and data stream of the shared reader (platform/audio).
using InputFile = audio::InputFile;
using PCMStream = audio::PCMStream;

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
