#include <sys/stat.h>

#include <cerrno>

#include "base/format.h"
#include "media/internal/run.h"
#include "media/media.h"

namespace tavik::media {
namespace {

// Where ffmpeg opens an output file handed on as the first of its extra
// descriptors (its 3): the file itself, whatever its path names by then.
constexpr const char* kHandedOnOutput = "/proc/self/fd/3";

// Runs ffmpeg's cut into `out_path` (as ffmpeg sees it), with `extra_fds`
// handed on as its 3, 4, ...
Result<void> RunClip(const std::string& bin, const std::string& input, const std::string& out_path,
                     double start, double length, const Context& ctx, std::vector<int> extra_fds) {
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
       "mp4", "--", out_path},
      ctx, std::move(extra_fds));
  if (!out.ok()) return Fail(internal::FFmpegFailure(action, out));
  return {};
}

Result<void> CheckSpan(double start, double length) {
  if (start < 0 || length <= 0) return Fail(Errorf("非法片段区间: start=%.3fs dur=%.3fs", start, length));
  return {};
}

}  // namespace

Result<void> Media::Clip(const std::string& input, const std::string& output, double start,
                         double length, const Context& ctx) const {
  if (auto span = CheckSpan(start, length); !span) return span;
  auto out_path = internal::OutputPath(output);
  if (!out_path) return Fail(out_path.error());
  return RunClip(FFmpegBin(), input, *out_path, start, length, ctx, {});
}

Result<void> Media::Clip(const std::string& input, int output_fd, double start, double length,
                         const Context& ctx) const {
  if (auto span = CheckSpan(start, length); !span) return span;
  // Only a regular file: a pipe or socket would take the cut but not the
  // read back that puts the index in front.
  struct stat st {};
  if (::fstat(output_fd, &st) != 0) return Fail(Error::FromErrno("fstat", errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Errorf("输出必须为普通文件: fd %d", output_fd));
  }
  return RunClip(FFmpegBin(), input, kHandedOnOutput, start, length, ctx, {output_fd});
}

}  // namespace tavik::media
