/*
 * Turns a video into numbered JPEG stills through ffmpeg and, on request, into grid pictures of
 * those stills. Both public calls check their arguments, resolve the output directory and empty it
 * before ffmpeg starts, so a failed sampling run leaves no older pictures there. ExtractFrames
 * samples straight into that directory, while FrameGrids samples into a temporary one and hands
 * the sorted paths to GridsFromFrames. The list of frames comes from reading the directory back,
 * not from ffmpeg's output.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/environment.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/temp_dir.h"
#include "media/internal/frames.h"
#include "media/internal/run.h"
#include "media/media.h"

namespace tavik::media {

namespace {

constexpr int kFrameWidth = 320;

// The image sequence muxer reads '%' in the whole output name as a pattern;
// a folder such as "50%off" must stay literal.
std::string FramePattern(const std::string& dir) {
  // The escape covers the directory alone: "/a/50%off" becomes "/a/50%%off/frame_%05d.jpg", and
  // the suffix keeps its single '%' as the frame counter.
  return strings::ReplaceAll(dir, "%", "%%") + "/frame_%05d.jpg";
}

}  // namespace

namespace internal {

Result<std::vector<std::string>> ListFrames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(Error::FromErrno("open", dir, errno));
  std::vector<std::string> frames;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with("frame_") || !name.ends_with(".jpg")) continue;
    std::string full = path::Join(dir, name);
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not fill in d_type. lstat does not follow links, so a link to a
    // directory is kept here just as DT_LNK is.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) frames.push_back(std::move(full));
  }
  // closedir may change errno, so the value is taken first.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::FromErrno("readdirent", dir, err));
  // readdir promises no order. Text order equals frame order while the zero-padded numbers have
  // five digits.
  std::sort(frames.begin(), frames.end());
  return frames;
}

Result<void> EmptyDir(const std::string& dir) {
  if (auto r = RemoveAll(dir); !r) return Fail(Errorf("清理帧目录 %s: %w", dir, r.error()));
  if (auto r = MakeDirs(dir, 0755); !r) return Fail(Errorf("创建帧目录 %s: %w", dir, r.error()));
  return {};
}

}  // namespace internal

namespace {

// Samples one frame every `interval` seconds into `dir` (already empty).
Result<std::vector<std::string>> Sample(const std::string& bin, const std::string& input,
                                        const std::string& dir, double interval,
                                        const Context& ctx) {
  auto in_path = internal::InputPath(input);
  if (!in_path) return Fail(Errorf("抽帧失败 %s: %w", input, in_path.error()));
  // An interval of 1.5 gives "fps=1/1.5,scale=320:-2"; the -2 derives the height from the aspect
  // ratio and keeps it even.
  std::string filter = Sprintf("fps=1/%v,scale=%d:-2", interval, kFrameWidth);
  process::Outcome out = internal::RunCombined(
      bin,
      {"-v", "error", "-y", "-protocol_whitelist", std::string(internal::kProtocolWhitelist), "-i",
       *in_path, "-vf", filter, "-q:v", "3", "--", FramePattern(dir)},
      ctx);
  if (!out.ok()) return Fail(internal::FFmpegFailure(Sprintf("抽帧失败 %s", input), out));
  // A run that succeeds without writing a frame yields an empty list here, not an error.
  auto frames = internal::ListFrames(dir);
  if (!frames) return Fail(Errorf("读取抽帧目录: %w", frames.error()));
  return frames;
}

}  // namespace

Result<std::vector<std::string>> Media::ExtractFrames(const std::string& input,
                                                      const std::string& out_dir, double interval,
                                                      const Context& ctx) const {
  // Written as a negation so that NaN is refused too.
  if (!(interval > 0)) return Fail(Errorf("非法参数: interval=%v", interval));
  auto dir = internal::OutputPath(out_dir);
  if (!dir) return Fail(dir.error());
  if (auto r = internal::EmptyDir(*dir); !r) return Fail(r.error());
  return Sample(FFmpegBin(), input, *dir, interval, ctx);
}

Result<std::vector<std::string>> Media::FrameGrids(const std::string& input,
                                                   const std::string& out_dir, int cols, int rows,
                                                   double interval, const Context& ctx) const {
  if (!(interval > 0) || cols <= 0 || rows <= 0) {
    return Fail(Errorf("非法参数: interval=%v cols=%d rows=%d", interval, cols, rows));
  }
  auto dir = internal::OutputPath(out_dir);
  if (!dir) return Fail(dir.error());
  if (auto r = internal::EmptyDir(*dir); !r) return Fail(r.error());
  // Must live until GridsFromFrames returns, because that call still reads the frame files; the
  // directory goes away with this object.
  Result<TempDir> tmp = TempDir::Make(SystemTempDir(), "tavik-frames-");
  if (!tmp) return Fail(Errorf("创建临时帧目录: %w", tmp.error()));
  auto frames = Sample(FFmpegBin(), input, tmp->path(), interval, ctx);
  if (!frames) return Fail(frames.error());
  return GridsFromFrames(*frames, *dir, cols, rows, interval);
}

}  // namespace tavik::media
