/*
 * Finds shot changes and takes single stills by running ffmpeg. SceneDetect lets a filter pass
 * only frames whose scene score exceeds the threshold, has showinfo log them, and hands the
 * captured log to ParseSceneTimes. ExtractFrameAt prepares the output directory and then writes
 * one scaled JPEG.
 */
#include <algorithm>
#include <charconv>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "media/internal/run.h"
#include "media/media.h"

namespace tavik::media {

namespace {

constexpr double kDefaultSceneThreshold = 0.3;
constexpr std::string_view kPtsTime = "pts_time:";
constexpr int kStillWidth = 320;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// A plain scan in place of the pattern "pts_time:([0-9]+(?:\.[0-9]+)?)":
// showinfo lines can be long and many, and the scan is linear.
std::vector<double> ParseSceneTimes(std::string_view text) {
  std::vector<double> times;
  size_t pos = 0;
  while ((pos = text.find(kPtsTime, pos)) != std::string_view::npos) {
    size_t start = pos + kPtsTime.size();
    size_t end = start;
    while (end < text.size() && IsDigit(text[end])) ++end;
    // No digit follows, as in "pts_time:-1.2": go on searching behind the label.
    if (end == start) {
      pos = start;
      continue;
    }
    // The dot belongs to the number only if a digit follows, so "12." reads as 12 and "1.5.5" as
    // 1.5.
    if (end + 1 < text.size() && text[end] == '.' && IsDigit(text[end + 1])) {
      end += 2;
      while (end < text.size() && IsDigit(text[end])) ++end;
    }
    pos = end;
    double v = 0;
    auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + end, v);
    if (ec != std::errc() || ptr != text.data() + end || !(v > 0)) continue;
    times.push_back(v);
  }
  // Every kept value is finite and above 0, so sorting first and then
  // dropping neighbours that compare equal keeps exactly one of each.
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  return times;
}

Result<std::vector<double>> Media::SceneDetect(const std::string& input, double threshold,
                                               const Context& ctx) const {
  // Written as a negation so that NaN gets the default too.
  if (!(threshold > 0)) threshold = kDefaultSceneThreshold;
  auto in_path = internal::InputPath(input);
  if (!in_path) return Fail(Errorf("镜头检测失败 %s: %w", input, in_path.error()));
  std::string filter = Sprintf("select='gt(scene,%v)',showinfo", threshold);
  // The null muxer opens no output, so "-" needs no pipe protocol.
  process::Outcome out = internal::RunCombined(
      FFmpegBin(),
      {"-v", "info", "-protocol_whitelist", std::string(internal::kProtocolWhitelist), "-i",
       *in_path, "-an", "-vf", filter, "-f", "null", "-"},
      ctx);
  // showinfo writes to the log, at info level and on standard error; hence "-v info" above and the
  // combined capture.
  if (!out.ok()) return Fail(internal::FFmpegFailure(Sprintf("镜头检测失败 %s", input), out));
  return ParseSceneTimes(out.stdout_text);
}

Result<void> Media::ExtractFrameAt(const std::string& input, const std::string& output,
                                   double seconds, const Context& ctx) const {
  // The output is checked and its directory created before the input is resolved, so a later
  // failure can leave the new directory behind.
  auto out_path = internal::OutputPath(output);
  if (!out_path) return Fail(out_path.error());
  if (auto r = MakeDirs(path::Dir(*out_path), 0755); !r) {
    return Fail(Errorf("创建锚点目录: %w", r.error()));
  }
  std::string action = Sprintf("抽帧失败 %s@%.3fs", input, seconds);
  auto in_path = internal::InputPath(input);
  if (!in_path) return Fail(Errorf("%s: %w", action, in_path.error()));
  // "-ss" ahead of "-i" seeks in the input instead of decoding up to that time. A height of -2
  // keeps the proportions and an even number: 1920x1080 becomes 320x180.
  process::Outcome out = internal::RunCombined(
      FFmpegBin(),
      {"-v", "error", "-y", "-ss", internal::PlainSeconds(seconds), "-protocol_whitelist",
       std::string(internal::kProtocolWhitelist), "-i", *in_path, "-frames:v", "1", "-vf",
       Sprintf("scale=%d:-2", kStillWidth), "-q:v", "3", "--", *out_path},
      ctx);
  if (!out.ok()) return Fail(internal::FFmpegFailure(action, out));
  return {};
}

}  // namespace tavik::media
