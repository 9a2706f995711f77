#include <sys/stat.h>

#include "base/path.h"
#include "config/paths.h"
#include "media/internal/run.h"
#include "media/media.h"
#include "platform/process/process.h"

namespace tavik::media {

namespace {

#ifdef _WIN32
constexpr std::string_view kExeSuffix = ".exe";
#else
constexpr std::string_view kExeSuffix = "";
#endif

// A configured program other than the default name is used untested; the
// default name goes through ResolveBin, and when nothing is found the bare
// name stays, to fail when started.
std::string PickBin(const std::string& configured, std::string_view fallback) {
  if (!configured.empty() && configured != fallback) return configured;
  std::string resolved = ResolveBin(fallback);
  return resolved.empty() ? std::string(fallback) : resolved;
}

}  // namespace

std::string ToolsBin(std::string_view name) {
  std::string bin = path::Join({config::DefaultDataDir(), "tools", "ffmpeg", "bin",
                                std::string(name) + std::string(kExeSuffix)});
  struct stat st {};
  return ::stat(bin.c_str(), &st) == 0 ? bin : "";
}

std::string ResolveBin(std::string_view name) {
  if (process::LookPath(name)) return std::string(name);
  return ToolsBin(name);
}

std::string Media::FFmpegBin() const { return PickBin(FFmpeg, "ffmpeg"); }
std::string Media::ProbeBin() const { return PickBin(FFProbe, "ffprobe"); }

Result<void> Media::Available() const {
  for (const std::string& bin : {FFmpegBin(), ProbeBin()}) {
    if (!process::LookPath(bin)) return Fail(internal::NotFound(bin));
  }
  return {};
}

}  // namespace tavik::media
