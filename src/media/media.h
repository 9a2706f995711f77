// The road to ffprobe and ffmpeg: finding the two programs, probing a
// video's technical data, extracting its sound for speech recognition,
// sampling frames into labelled shot grids, finding shot changes, taking
// stills and cutting clips. Every operation runs one child process (through
// platform/process) and waits for it; no state survives a call.
//
//   media::Media m = media::New();
//   if (auto ok = m.Available(); !ok) ...;                 // tells the user how to install
//   media::ProbeReply p = m.Probe("/v/a.mp4", ctx);         // p.result, p.raw, p.error
//   auto wav = m.ExtractAudio("/v/a.mp4", "/tmp/x/audio.wav", ctx);
//   if (!wav && Is(wav.error(), media::ErrNoAudio)) ...;    // no sound track
//
// Inputs go to the programs as absolute paths, read only through ffmpeg's
// "file" protocol, so a file that is really a playlist or a link list cannot
// make ffmpeg open network addresses. Outputs must be absolute paths.
// A failed ffmpeg run reads "<action> <input>（ffmpeg 输出附后）: <process
// failure>\n<whole output>" and keeps the process failure as its cause, so a
// cancellation stays recognisable (Is(err, ErrCanceled)).
//
// Thread-safe: a Media holds two texts and is not changed after New; one
// runner may serve many threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/context.h"
#include "base/error.h"
#include "platform/json/record.h"

namespace tavik::media {

// ExtractAudio returns this very value when the input has no sound stream.
inline const Error ErrNoAudio = Error::Sentinel("媒体文件不包含音频流");

// The technical data of one media file. Its JSON form (ToJSON) is stored as
// the video's metadata in the catalogue: the keys, their order and the
// omission of an empty audio_codec belong to that stored format.
struct ProbeResult {
  double DurationSec = 0;  // "duration_sec", seconds
  int Width = 0;           // "width", pixels
  int Height = 0;          // "height", pixels
  std::string VideoCodec;  // "video_codec"
  std::string AudioCodec;  // "audio_codec", left out when empty
  bool HasAudio = false;   // "has_audio"
  bool operator==(const ProbeResult&) const = default;
};
BOOST_DESCRIBE_STRUCT(ProbeResult, (), (DurationSec, Width, Height, VideoCodec, AudioCodec, HasAudio))
json::FieldTable JsonFields(const ProbeResult*);

// {"duration_sec":12.5,"width":320,...}: numbers in their shortest form.
// Fails only for a duration that is not finite.
[[nodiscard]] Result<std::string> ToJSON(const ProbeResult& r);

// What Probe hands back: the mapped data, ffprobe's standard output as
// received (empty when ffprobe could not run or failed), and the failure.
// With "ffprobe 未取得 %s 的时长" the result is still filled in.
struct ProbeReply {
  ProbeResult result;
  std::string raw;
  std::optional<Error> error;
};

// A time span of a video in seconds.
struct Range {
  double Start = 0;
  double End = 0;
  bool operator==(const Range&) const = default;
};

// The managed copy of a tool: <data dir>/tools/ffmpeg/bin/<name> when
// anything exists there, else "".
[[nodiscard]] std::string ToolsBin(std::string_view name);
// `name` itself when the search path has it, else ToolsBin(name) (maybe "").
[[nodiscard]] std::string ResolveBin(std::string_view name);

class Media {
 public:
  // The programs to run: bare names (looked up afresh at every call, the
  // search path first, then the managed copy) or paths used as they are.
  std::string FFmpeg = "ffmpeg";
  std::string FFProbe = "ffprobe";

  // The ffmpeg and ffprobe that the next call would run.
  [[nodiscard]] std::string FFmpegBin() const;
  [[nodiscard]] std::string ProbeBin() const;

  // Both programs resolve to executables; else "找不到 <name>（...）".
  [[nodiscard]] Result<void> Available() const;

  // A duration that is not finite or longer than 10^7 s counts as unknown,
  // like "N/A": the result then fails with "ffprobe 未取得 <path> 的时长"
  // unless the first video stream gives a usable one.
  [[nodiscard]] ProbeReply Probe(const std::string& path, const Context& ctx) const;

  // `output` becomes a WAV of one channel at 16000 Hz, 16-bit PCM (the
  // container follows its name), replacing any file there. ErrNoAudio itself
  // when the input has no sound.
  [[nodiscard]] Result<void> ExtractAudio(const std::string& input, const std::string& output,
                                          const Context& ctx) const;

  // Empties `out_dir`, writes one 320-pixel-wide JPEG frame_%05d.jpg every
  // `interval` seconds there and returns them in order.
  [[nodiscard]] Result<std::vector<std::string>> ExtractFrames(const std::string& input,
                                                               const std::string& out_dir,
                                                               double interval,
                                                               const Context& ctx) const;

  // Empties `out_dir` and writes grid_001.jpg ... there (see GridsFromFrames)
  // from frames sampled into a temporary directory that is always removed.
  [[nodiscard]] Result<std::vector<std::string>> FrameGrids(const std::string& input,
                                                            const std::string& out_dir, int cols,
                                                            int rows, double interval,
                                                            const Context& ctx) const;

  // The times (seconds, ascending, above 0, no repeats) at which ffmpeg's
  // scene score exceeds `threshold` (0.3 when not above 0).
  [[nodiscard]] Result<std::vector<double>> SceneDetect(const std::string& input,
                                                        double threshold,
                                                        const Context& ctx) const;

  // One 320-pixel-wide JPEG still at `seconds`. Success only means ffmpeg
  // succeeded: past the end of the video no file may have been written.
  [[nodiscard]] Result<void> ExtractFrameAt(const std::string& input, const std::string& output,
                                            double seconds, const Context& ctx) const;

  // `length` seconds from `start` as a self-contained H.264/AAC MP4 with its
  // index in front. A partly written output stays for the caller.
  [[nodiscard]] Result<void> Clip(const std::string& input, const std::string& output,
                                  double start, double length, const Context& ctx) const;
  // The same cut into the regular file open as `output_fd` (for reading and
  // writing), emptied first: ffmpeg gets it as its descriptor 3 and writes
  // through /proc/self/fd/3 (and reads it back there to put the index in
  // front), so no path is looked up again and a directory or link swapped
  // meanwhile cannot move the write.
  [[nodiscard]] Result<void> Clip(const std::string& input, int output_fd, double start, double length,
                                  const Context& ctx) const;
};

// A runner of "ffmpeg" and "ffprobe".
[[nodiscard]] inline Media New() { return Media{}; }

// Lays out `frames` (paths in order, all of one grid the same size) cols x
// rows per grid, row by row, each cell labelled with its time "HH:MM:SS"
// (frame k at k * interval), and writes them as baseline JPEG at quality 85
// to out_dir/grid_001.jpg, ... after emptying out_dir (which must be an
// absolute path). The last grid keeps
// the full size; empty cells stay black. On a failure the grids written so
// far stay.
[[nodiscard]] Result<std::vector<std::string>> GridsFromFrames(
    const std::vector<std::string>& frames, const std::string& out_dir, int cols, int rows,
    double interval);

// The span of each grid: [k * span, min((k + 1) * span, duration)) with
// span = interval * cols * rows; empty when any input is out of range or not
// finite, and when that would be more than 2^20 spans.
[[nodiscard]] std::vector<Range> GridRanges(double duration, double interval, int cols, int rows);

// The scene times of ffmpeg showinfo output: every "pts_time:<digits>[.<digits>]"
// above 0, without repeats, ascending.
[[nodiscard]] std::vector<double> ParseSceneTimes(std::string_view text);

}  // namespace tavik::media
