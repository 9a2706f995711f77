#include "media/internal/run.h"

#include "base/format.h"
#include "base/path.h"

namespace tavik::media::internal {

Result<std::string> InputPath(const std::string& path) {
  auto abs = path::Abs(path);
  if (!abs) return Fail(abs.error());
  return *abs;
}

Result<std::string> OutputPath(const std::string& path) {
  if (path.empty() || !path::IsAbs(path)) return Fail(Errorf("输出路径必须为绝对路径: %q", path));
  return path::Clean(path);
}

process::Outcome RunCombined(const std::string& bin, std::vector<std::string> args,
                             const Context& ctx, std::vector<int> extra_fds) {
  process::Command cmd{.program = bin,
                       .args = std::move(args),
                       .output = process::Output::kCombined,
                       .extra_fds = std::move(extra_fds)};
  return process::Run(cmd, ctx);
}

Error FFmpegFailure(std::string_view action, const process::Outcome& out) {
  // The failure is printed with %v (not %w) in the text, but kept as a cause
  // so callers can still tell a cancellation from a broken file.
  std::string msg = Sprintf("%s（ffmpeg 输出附后）: %v\n%s", action, *out.error, out.stdout_text);
  return Error(std::move(msg), {*out.error});
}

std::string PlainSeconds(double v) { return FormatFloatShortest(v, -400, 400); }

Error NotFound(std::string_view name) {
  return Errorf("找不到 %s（Windows 可在配置面板一键安装；macOS: brew install ffmpeg；Debian/Ubuntu: apt install ffmpeg）",
                name);
}

}  // namespace tavik::media::internal
