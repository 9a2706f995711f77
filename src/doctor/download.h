// What the environment check's installers share: where their release
// downloads come from, the one download client they use, the tools
// directory of the program data directory, and the labels of installer
// states.
//
//   doctor::Fetcher mirror({.onnxruntime = "https://127.0.0.1:8443/ort"},
//                          {.ca_file = cert});          // tests: a loopback mirror
//   auto r = doctor::FetchOnnxRuntimeTo(mirror, dir, "linux", "amd64", logf, ctx);
//
// Every operation that downloads comes in two forms: one taking a Fetcher,
// and one using ProcessFetcher(), which downloads from the publishers'
// own release pages. Downloads are https only, redirects included (at most
// 10 requests a chain), with 15 s to connect and 60 s for the reply's
// headers, and no limit on a whole transfer but the Context.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/log_sink.h"
#include "platform/http/downloader.h"

namespace tavik::doctor {

// The doctor's line printer; an empty one prints nothing.
using Logf = FormatLogSink;

// A Logf that prints nothing.
[[nodiscard]] Logf Discard();

// One line to `logf` unless it is empty.
inline void Log(const Logf& logf, std::string_view format, std::initializer_list<FmtArg> args) {
  if (logf) logf(format, args);
}

// Where the installers' downloads come from: the base addresses of the
// publishers' release downloads, to which the code appends the release tag
// and the asset's name (the tags are fixed: "v1.13.8" and "asr-models" for
// sherpa-onnx, "b6.1.1" for the static ffmpeg builds, "v1.30.0" for ONNX
// Runtime; the Windows ffmpeg build is always its latest release).
struct ReleaseSources {
  // + "/<tag>/<asset>"
  std::string sherpa_onnx = "https://github.com/k2-fsa/sherpa-onnx/releases/download";
  // + "/b6.1.1/<asset>": gzip-compressed single binaries for macOS and Linux
  std::string ffmpeg_static = "https://github.com/eugeneware/ffmpeg-static/releases/download";
  // + "/<asset>": the latest Windows build, a zip
  std::string ffmpeg_windows = "https://github.com/BtbN/FFmpeg-Builds/releases/latest/download";
  // + "/v1.30.0/<asset>"
  std::string onnxruntime = "https://github.com/microsoft/onnxruntime/releases/download";
};

// The sources and the download client. Immutable; thread-safe.
class Fetcher {
 public:
  explicit Fetcher(ReleaseSources sources = {}, http::DownloaderOptions options = {});

  const ReleaseSources& sources() const { return sources_; }
  const http::Downloader& downloader() const { return downloader_; }

 private:
  ReleaseSources sources_;
  http::Downloader downloader_;
};

// The publishers' own sources with the system's certificates and the
// proxies of the environment; made on first use, never destroyed.
const Fetcher& ProcessFetcher();

// The data directory joined with "tools".
[[nodiscard]] std::string toolsDir();
// `path` (links followed) is a regular file of more than zero bytes.
[[nodiscard]] bool nonemptyFile(const std::string& path);

// The Chinese label of an installer state ("ready" → "已完成"); a state it
// does not know comes back unchanged.
[[nodiscard]] std::string installStateCN(std::string_view state);

// Which members of a release archive to unpack: the member's name with the
// archive's top directory removed, "/"-separated.
using MemberFilter = std::function<bool(std::string_view rel)>;

// Unpacks the local archive `archive_path` into `dir` by the exact ending
// of its name: ".zip" a zip, ".tgz" or ".tar.gz" a gzip tar, anything else a
// bzip2 tar. Every member loses the archive's top directory; members whose
// remaining name is unsafe (see internal/unpack.h) are skipped, as are those
// `filter` rejects; each one written is logged "  ✓ <name>". An open error is
// returned unchanged.
[[nodiscard]] Result<void> ExtractArchiveFile(const std::string& archive_path, const std::string& dir,
                                              const MemberFilter& filter, const Logf& logf);

}  // namespace tavik::doctor
