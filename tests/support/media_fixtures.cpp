/*
 * Makes media files with ffmpeg, sox and espeak-ng, and keeps them in a directory that later runs
 * reuse. Each maker turns its arguments into a key text and a command; Cached hashes the key into
 * a file name and runs the command only when that file does not exist yet. The spec-based makers
 * just build ffmpeg arguments and go through FFmpegFixture. DecodeWithFFmpeg, FFprobe and
 * ProbeSeconds read files back and cache nothing.
 */
#include "tests/support/media_fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/process/process.h"
#include "tests/support/programs.h"

namespace tavik::testsupport {

namespace {

std::string Num(double v) { return FormatFloat(v); }

// Runs a generator into a temporary sibling of `target` (same extension, so
// the program picks the same format) and renames it into place.
Result<std::string> Cached(const std::string& key, std::string_view ext,
                           const std::function<Result<void>(const std::string& out)>& make) {
  std::string dir = FixtureDir();
  if (auto r = MakeDirs(dir); !r) return Fail(r.error());
  // The name is the first 24 hex digits (96 bits) of the key's digest plus the extension. Whatever
  // changes the content must therefore be in the key, or an old file is returned for a new
  // request.
  std::string target = path::Join(dir, Sha256Hex(key).substr(0, 24) + std::string(ext));
  if (std::filesystem::exists(target)) return target;
  // The random name keeps test processes making the same fixture apart. A rename within one
  // directory is atomic, so `target` is never seen half written, and when two finish, the later
  // one replaces an equal file.
  std::string tmp = path::Join(dir, "tmp-" + RandomHex(8) + std::string(ext));
  if (auto r = make(tmp); !r) {
    (void)RemoveAll(tmp);
    return Fail(r.error());
  }
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    // Taken before RemoveAll, which may change errno.
    Error err = Error::FromErrno("rename", tmp, errno);
    (void)RemoveAll(tmp);
    return Fail(err);
  }
  return target;
}

Result<void> RunTool(const std::string& program, std::vector<std::string> args) {
  auto bin = RequireProgram(program);
  if (!bin) return Fail(bin.error());
  // Combined output puts the tool's error messages into stdout_text, which the failure below
  // quotes.
  process::Command cmd{.program = *bin, .args = std::move(args), .output = process::Output::kCombined};
  process::Outcome out = process::Run(cmd, {});
  if (!out.ok()) {
    return Fail(Errorf("%s %s: %v\n%s", program, strings::Join(cmd.args, " "), *out.error,
                       out.stdout_text));
  }
  return {};
}

// Gives only the input part of an ffmpeg command. Callers append codec options, and FFmpegFixture
// adds the output path.
std::vector<std::string> SineInput(double seconds, int rate, double frequency) {
  return {"-f", "lavfi", "-i",
          Sprintf("sine=frequency=%s:sample_rate=%d:duration=%s", Num(frequency), rate, Num(seconds))};
}

}  // namespace

std::string FixtureDir() {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("TAVIK_FIXTURE_DIR"); env && *env) return env;
  return TAVIK_TESTSUPPORT_FIXTURE_DIR;
}

Result<std::string> FFmpegFixture(std::string_view ext, const std::vector<std::string>& args) {
  // The key holds the caller's arguments but not the output path, which is random on each run. The
  // leading tool name keeps equal arguments to ffmpeg and sox apart.
  std::string key = "ffmpeg\n" + strings::Join(args, "\n") + "\n" + std::string(ext);
  return Cached(key, ext, [&](const std::string& out) -> Result<void> {
    // -nostdin stops ffmpeg from reading the test program's own input.
    std::vector<std::string> full = {"-nostdin", "-v", "error", "-y"};
    full.insert(full.end(), args.begin(), args.end());
    // Last, because ffmpeg applies options to the file that follows them.
    full.push_back(out);
    return RunTool("ffmpeg", std::move(full));
  });
}

Result<std::string> SoxFixture(std::string_view ext, const std::vector<std::string>& args,
                               const std::vector<std::string>& effects) {
  // The extension stands between arguments and effects, just as the output file does in the sox
  // command line, so moving a word from one list to the other changes the key.
  std::string key = "sox\n" + strings::Join(args, "\n") + "\n" + std::string(ext) + "\n" +
                    strings::Join(effects, "\n");
  return Cached(key, ext, [&](const std::string& out) -> Result<void> {
    std::vector<std::string> full = args;
    full.push_back(out);
    full.insert(full.end(), effects.begin(), effects.end());
    return RunTool("sox", std::move(full));
  });
}

Result<std::string> DataFixture(std::string_view ext, std::string_view bytes) {
  // The extension is not in the key, but Cached adds it to the name: the same bytes as .bin and
  // .dat give two files with one stem.
  std::string key = "data\n" + std::string(bytes);
  return Cached(key, ext, [&](const std::string& out) { return WriteFile(out, bytes); });
}

Result<std::string> DecodeWithFFmpeg(const std::string& path, std::string_view pix_fmt) {
  auto bin = RequireProgram("ffmpeg");
  if (!bin) return Fail(bin.error());
  // Writes the first video frame as bare pixels to stdout, with no header. A 4x2 picture in rgb24
  // gives 4 * 2 * 3 = 24 bytes. Stderr stays separate, so messages cannot mix with pixels.
  process::Command cmd{.program = *bin,
                       .args = {"-nostdin", "-v", "error", "-i", path, "-frames:v", "1", "-f",
                                "rawvideo", "-pix_fmt", std::string(pix_fmt), "-"}};
  process::Outcome out = process::Run(cmd, {});
  if (!out.ok()) return Fail(Errorf("ffmpeg decode %s: %v\n%s", path, *out.error, out.stderr_text));
  return std::move(out.stdout_text);
}

Result<std::string> TestVideo(const VideoSpec& spec) {
  std::vector<std::string> args = {
      "-f", "lavfi", "-i",
      Sprintf("testsrc2=size=%dx%d:rate=%d:duration=%s", spec.width, spec.height, spec.fps,
              Num(spec.seconds))};
  // The audio input comes before any codec option, since options placed ahead of an -i would apply
  // to that input. This is why spec.audio is tested twice.
  if (spec.audio) {
    auto sine = SineInput(spec.seconds, spec.sample_rate, 440);
    args.insert(args.end(), sine.begin(), sine.end());
  }
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (spec.audio) {
    args.insert(args.end(), {"-c:a", "aac", "-ac", std::to_string(spec.channels), "-ar",
                             std::to_string(spec.sample_rate)});
  }
  return FFmpegFixture(spec.ext, args);
}

// Makes one colour source per segment and joins them in order. Red for 1 s and blue for 2 s at 25
// fps give 3 s of video, with frame 25, counted from 0, the first blue one.
Result<std::string> ColourCutVideo(const std::vector<ColourSegment>& segments, int width,
                                   int height, int fps) {
  if (segments.empty()) return Fail("ColourCutVideo: no segments");
  std::vector<std::string> args;
  std::string labels;
  for (size_t i = 0; i < segments.size(); ++i) {
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             Sprintf("color=c=%s:size=%dx%d:rate=%d:duration=%s", segments[i].colour,
                                     width, height, fps, Num(segments[i].seconds))});
    // Two segments give "[0:v][1:v]concat=n=2:v=1:a=0": the labels name the video of each input,
    // and n must equal their number.
    labels += Sprintf("[%d:v]", i);
  }
  args.insert(args.end(), {"-filter_complex", labels + Sprintf("concat=n=%d:v=1:a=0", segments.size()),
                           "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  return FFmpegFixture(".mp4", args);
}

Result<std::string> AudioOnly(const AudioSpec& spec) {
  auto args = SineInput(spec.seconds, spec.sample_rate, spec.frequency);
  args.insert(args.end(), {"-ac", std::to_string(spec.channels), "-c:a", "aac"});
  return FFmpegFixture(".m4a", args);
}

// Uncompressed 16-bit samples, unlike AudioOnly's AAC: 1 s at 16000 Hz with 2 channels holds 16000
// * 2 * 2 = 64000 bytes of sample data.
Result<std::string> ToneWav(const AudioSpec& spec) {
  auto args = SineInput(spec.seconds, spec.sample_rate, spec.frequency);
  args.insert(args.end(), {"-ac", std::to_string(spec.channels), "-c:a", "pcm_s16le"});
  return FFmpegFixture(".wav", args);
}

Result<std::string> SpeechWav(std::string_view text, std::string_view voice) {
  std::string key = "espeak-ng\n" + std::string(voice) + "\n" + std::string(text);
  return Cached(key, ".wav", [&](const std::string& out) {
    // The "--" ends the options, so a text that begins with a dash is still spoken.
    return RunTool("espeak-ng", {"-v", std::string(voice), "-w", out, "--", std::string(text)});
  });
}

Result<std::string> SpeechVideo(std::string_view text, std::string_view voice) {
  auto wav = SpeechWav(text, voice);
  if (!wav) return wav;
  // The picture gets the speech's own length: -shortest overshoots by the
  // muxer's buffering.
  auto seconds = ProbeSeconds(*wav);
  if (!seconds) return Fail(seconds.error());
  // The wav's path is part of the key. It is itself derived from voice and text, so another speech
  // gives another video even at equal length.
  return FFmpegFixture(".mp4", {"-f", "lavfi", "-i",
                                Sprintf("testsrc2=size=320x240:rate=25:duration=%s", Num(*seconds)),
                                "-i", *wav, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                "yuv420p", "-c:a", "aac"});
}

// Parses ffprobe's key=value lines, such as "duration=2.000000". An empty `select` asks about all
// streams.
Result<std::map<std::string, std::string>> FFprobe(const std::string& path, std::string_view entries,
                                                   std::string_view select) {
  auto bin = RequireProgram("ffprobe");
  if (!bin) return Fail(bin.error());
  process::Command cmd{.program = *bin, .args = {"-v", "error"}};
  if (!select.empty()) cmd.args.insert(cmd.args.end(), {"-select_streams", std::string(select)});
  cmd.args.insert(cmd.args.end(), {"-show_entries", std::string(entries), "-of",
                                   "default=noprint_wrappers=1", path});
  process::Outcome out = process::Run(cmd, {});
  if (!out.ok()) return Fail(Errorf("ffprobe %s: %v\n%s", path, *out.error, out.stderr_text));
  std::map<std::string, std::string> values;
  for (const std::string& line : strings::Split(out.stdout_text, "\n")) {
    // Splits at the first '=', so a value may contain more of them. Lines without one, such as the
    // empty last line, are skipped.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // emplace keeps the first value of a repeated key: with several streams the first one printed
    // wins, unless `select` narrows them.
    values.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return values;
}

Result<double> ProbeSeconds(const std::string& path) {
  auto v = FFprobe(path, "format=duration");
  if (!v) return Fail(v.error());
  auto it = v->find("duration");
  if (it == v->end()) return Fail(Errorf("ffprobe %s: no duration", path));
  char* end = nullptr;
  double d = std::strtod(it->second.c_str(), &end);
  // strtod leaves `end` at the start when there is no number, as with "N/A", so that is an error
  // and not 0 seconds.
  if (end == it->second.c_str()) return Fail(Errorf("ffprobe %s: duration %q", path, it->second));
  return d;
}

}  // namespace tavik::testsupport
