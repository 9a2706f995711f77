// Shared steps of the ffmpeg and ffprobe operations. Private to media.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process/process.h"

namespace tavik::media::internal {

// The whitelist that keeps ffmpeg to plain files when reading inputs.
inline constexpr std::string_view kProtocolWhitelist = "file";

// `path` made absolute (ffmpeg then reads it as a file, never as a URL).
[[nodiscard]] Result<std::string> InputPath(const std::string& path);
// `path` when it is absolute; outputs that callers name are never resolved
// against the service's working directory.
[[nodiscard]] Result<std::string> OutputPath(const std::string& path);

// Runs `bin` with `args`, both output streams in one capture; `extra_fds`
// are handed on as the child's 3, 4, ... (process::Command::extra_fds).
[[nodiscard]] process::Outcome RunCombined(const std::string& bin, std::vector<std::string> args,
                                           const Context& ctx, std::vector<int> extra_fds = {});

// "<action>（ffmpeg 输出附后）: <failure>\n<output>", wrapping the failure.
// REQUIRES: out.error is set.
[[nodiscard]] Error FFmpegFailure(std::string_view action, const process::Outcome& out);

// A time or length for the command line: plain decimal, as few digits as
// reproduce the value, never an exponent (12.5, 3, 0.0000001).
std::string PlainSeconds(double v);

// "找不到 <name>（...安装提示）".
Error NotFound(std::string_view name);

}  // namespace tavik::media::internal
