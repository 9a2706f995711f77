#include "base/format.h"
#include "media/internal/run.h"
#include "media/media.h"

namespace tavik::media {

Result<void> Media::Clip(const std::string& input, const std::string& output, double start,
                         double length, const Context& ctx) const {
  if (start < 0 || length <= 0) {
    return Fail(Errorf("非法片段区间: start=%.3fs dur=%.3fs", start, length));
  }
  auto out_path = internal::OutputPath(output);
  if (!out_path) return Fail(out_path.error());
  std::string bin = FFmpegBin();
  if (!process::LookPath(bin)) return Fail(internal::NotFound(bin));
  std::string action = Sprintf("剪辑片段失败 %s@%.2fs+%.2fs", input, start, length);
  auto in_path = internal::InputPath(input);
  if (!in_path) return Fail(Errorf("%s: %w", action, in_path.error()));
  process::Outcome out = internal::RunCombined(
      bin,
      {"-v", "error", "-y", "-ss", internal::PlainSeconds(start), "-protocol_whitelist",
       std::string(internal::kProtocolWhitelist), "-i", *in_path, "-t",
       internal::PlainSeconds(length), "-c:v", "libx264", "-preset", "veryfast", "-crf", "23",
       "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "-f",
       "mp4", "--", *out_path},
      ctx);
  if (!out.ok()) return Fail(internal::FFmpegFailure(action, out));
  return {};
}

}  // namespace tavik::media
