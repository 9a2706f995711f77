// Generated media for tests: short videos, audio files and speech, made with
// the real ffmpeg (lavfi sources) and espeak-ng.
//
//   auto video = testsupport::TestVideo({.seconds = 3, .audio = false});
//   ASSERT_TRUE(video) << video.error().message();
//   auto cuts = testsupport::ColourCutVideo({{"red", 2}, {"blue", 3}});
//
// Each file is generated once and cached under FixtureDir(), named by a hash
// of the command that makes it, so the many test processes of one run (and
// later runs of the same build) share it. Files appear atomically; parallel
// test processes may race to make one, and either result is complete.
// Every function fails, with the reason, when a program it needs is missing.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::testsupport {

// TAVIK_FIXTURE_DIR when set, else the build tree's "test-fixtures".
std::string FixtureDir();

struct VideoSpec {
  double seconds = 4;
  int width = 320;
  int height = 240;
  int fps = 25;
  bool audio = true;       // a 440 Hz sine; false gives a file with no sound stream
  int sample_rate = 48000;
  int channels = 1;
  std::string ext = ".mp4";  // H.264 (and AAC) in the container the name implies
};

// testsrc2 moving test pattern.
[[nodiscard]] Result<std::string> TestVideo(const VideoSpec& spec = {});

struct ColourSegment {
  std::string colour;  // an ffmpeg colour name or 0xRRGGBB
  double seconds;
};

// Solid colour segments one after another, so the picture changes at known
// times (the running sums of the segment lengths). No sound.
[[nodiscard]] Result<std::string> ColourCutVideo(const std::vector<ColourSegment>& segments,
                                                 int width = 320, int height = 240, int fps = 25);

struct AudioSpec {
  double seconds = 3;
  int sample_rate = 44100;
  int channels = 2;
  double frequency = 440;
};

// A sine tone as AAC in an .m4a file (no video stream).
[[nodiscard]] Result<std::string> AudioOnly(const AudioSpec& spec = {});
// A sine tone as a 16-bit PCM WAV file.
[[nodiscard]] Result<std::string> ToneWav(const AudioSpec& spec = {});

// `text` spoken by espeak-ng, as the WAV file espeak-ng writes (22050 Hz mono).
[[nodiscard]] Result<std::string> SpeechWav(std::string_view text, std::string_view voice = "en");
// testsrc2 with that speech as its AAC sound track, as long as the speech.
[[nodiscard]] Result<std::string> SpeechVideo(std::string_view text, std::string_view voice = "en");

// Any file ffmpeg can make: runs `ffmpeg -nostdin -v error -y <args> <output>`
// once and caches the output; `ext` (".mp4", ".png", ...) picks the format.
[[nodiscard]] Result<std::string> FFmpegFixture(std::string_view ext,
                                                const std::vector<std::string>& args);

// Any file sox can make: runs `sox <args> <output> <effects>` once and caches
// the output, like FFmpegFixture; `ext` (".wav", ...) picks the format.
[[nodiscard]] Result<std::string> SoxFixture(std::string_view ext, const std::vector<std::string>& args,
                                             const std::vector<std::string>& effects = {});

// `bytes` as a file (cached like the rest), for inputs such as raw pixels
// that ffmpeg then turns into a fixture.
[[nodiscard]] Result<std::string> DataFixture(std::string_view ext, std::string_view bytes);

// ffmpeg's own decoding of a picture or of a video's first frame, as raw
// pixels of `pix_fmt` ("rgba": straight, not premultiplied, alpha).
[[nodiscard]] Result<std::string> DecodeWithFFmpeg(const std::string& path,
                                                   std::string_view pix_fmt = "rgba");

// ffprobe's view of a file, for expected values that come from outside the
// code under test: the entries of `-show_entries <entries>` (for example
// "format=duration" or "stream=width,height,codec_name"), keyed by name, of
// the streams `select` picks ("v:0", "a:0"; empty for all).
[[nodiscard]] Result<std::map<std::string, std::string>> FFprobe(const std::string& path,
                                                                  std::string_view entries,
                                                                  std::string_view select = "");

// The container's duration as ffprobe reports it, in seconds.
[[nodiscard]] Result<double> ProbeSeconds(const std::string& path);

}  // namespace tavik::testsupport
