/*
 * Extracts the sound of a media file as 16 kHz mono 16-bit PCM by running ffmpeg once. The output
 * path is checked and its directory made before the input path is looked at. A failed run is then
 * sorted into missing audio or a general failure that carries ffmpeg's output.
 */
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "media/internal/run.h"
#include "media/media.h"

namespace tavik::media {

Result<void> Media::ExtractAudio(const std::string& input, const std::string& output,
                                 const Context& ctx) const {
  auto out_path = internal::OutputPath(output);
  if (!out_path) return Fail(out_path.error());
  if (auto r = MakeDirs(path::Dir(*out_path), 0755); !r) {
    return Fail(Errorf("创建音频输出目录: %w", r.error()));
  }
  auto in_path = internal::InputPath(input);
  if (!in_path) return Fail(Errorf("抽取音频失败 %s: %w", input, in_path.error()));
  process::Outcome out = internal::RunCombined(
      FFmpegBin(),
      {"-v", "error", "-y", "-protocol_whitelist", std::string(internal::kProtocolWhitelist), "-i",
       *in_path, "-vn", "-ac", "1", "-ar", "16000", "-acodec", "pcm_s16le", "--", *out_path},
      ctx);
  if (out.ok()) return {};
  // Also matches ffmpeg's "Output file does not contain any stream".
  if (out.stdout_text.find("does not contain any stream") != std::string::npos) {
    // Returned unwrapped, so that SameAs matches it and its message stays exact.
    return Fail(ErrNoAudio);
  }
  return Fail(internal::FFmpegFailure(Sprintf("抽取音频失败 %s", input), out));
}

}  // namespace tavik::media
