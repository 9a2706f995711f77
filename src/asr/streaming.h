// Streaming models through "sherpa-onnx": the audio goes in 30-second
// chunks, each written as a WAV file of its own into a work directory beside
// the input and recognised by one program run that prints one JSON result.
// Sherpa::TranscribeContext comes here for a streaming catalogue model; the
// procedure itself is Sherpa::transcribeStreaming (streaming.cpp).
//
// Memory stays bounded by one chunk buffer, one chunk file and the output of
// one run, however long the audio.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik::asr {

// 480000 samples of 16-bit mono audio at 16 kHz: 30 seconds.
inline constexpr size_t kStreamingChunkBytes = 960000;

namespace internal {

// The text of the one JSON line with a string "text" member among the
// program's output lines (after trimming; others are logs or banners),
// trimmed, possibly empty. Fails with "streaming CLI 返回多条结果，期望单个
// WAV" for a second such line, with ErrLineTooLong for a line of 4 MiB or
// more, and with "streaming CLI 缺少 JSON 转写结果（不能解析为离线 VAD 输出）"
// when there is none. Lines that begin with "{" but do not decode as JSON
// objects are ignored.
[[nodiscard]] Result<std::string> parseStreamingOutput(std::string_view output);

}  // namespace internal
}  // namespace tavik::asr
