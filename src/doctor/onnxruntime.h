// The program's managed copy of the ONNX Runtime library, which every
// in-process engine loads: <data>/tools/onnxruntime/<library name> with the
// file "VERSION" beside it holding "1.30.0". Fetched from the project's
// release archives (or unpacked from one on disk), the library moved to the
// top of its directory, where the engines' loader (onnxrt::DefaultLib) looks
// first.
//
//   if (doctor::ORTOutdated(cfg)) r = doctor::FixOnnxRuntime(cfg, logf, ctx);
//
// An upgrade never leaves the directory without a library: the new one is
// staged beside it and renamed over the old only once complete, so a failed
// upgrade (offline, say) keeps the one that worked. A configured library
// (EmbedOnnxLib) that exists is used as it is and never replaced. No lock
// is taken.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "doctor/download.h"

namespace tavik::config {
struct Config;
}

namespace tavik::doctor {

inline constexpr std::string_view kOrtVersion = "1.30.0";

// "libonnxruntime.so" for linux, "libonnxruntime.dylib" for darwin,
// "onnxruntime.dll" for any other system.
[[nodiscard]] std::string ortLibNameFor(std::string_view goos);

// EmbedOnnxLib when set, else the managed library.
[[nodiscard]] std::string OrtLibPath(const config::Config& cfg);

// True when the library path holds no file; false for a configured library
// that exists; else whether the managed copy is not current.
[[nodiscard]] bool ORTOutdated(const config::Config& cfg);

// Installs or upgrades the managed library as the settings need (nothing
// for a configured library that exists, but a warning when the managed
// marker is not current). Errors: the platform's ("暂不支持的平台上自动安装
// onnxruntime: %s/%s"), the download's as "下载 onnxruntime: %w", and those of
// putting the library in place.
[[nodiscard]] Result<void> FixOnnxRuntime(const Fetcher& fetcher, const config::Config& cfg, const Logf& logf,
                                          const Context& ctx);
[[nodiscard]] Result<void> FixOnnxRuntime(const config::Config& cfg, const Logf& logf, const Context& ctx);

// FixOnnxRuntime when EmbedBackend is "local", else nothing.
[[nodiscard]] Result<void> FixEmbedding(const Fetcher& fetcher, const config::Config& cfg, const Logf& logf,
                                        const Context& ctx);
[[nodiscard]] Result<void> FixEmbedding(const config::Config& cfg, const Logf& logf, const Context& ctx);

// The release archive of a platform (Go's names).
[[nodiscard]] Result<std::string> OrtAssetFor(std::string_view goos, std::string_view goarch);
// Its download address.
[[nodiscard]] Result<std::string> OrtURL(const ReleaseSources& sources, std::string_view goos,
                                         std::string_view goarch);
[[nodiscard]] Result<std::string> OrtURL(std::string_view goos, std::string_view goarch);

// Downloads the archive of any platform and unpacks its library files into
// `dir` (made as needed), then the library goes to the top under its
// standard name and the marker is written. Files unpacked stay on failure:
// give it a directory of its own.
[[nodiscard]] Result<void> FetchOnnxRuntimeTo(const Fetcher& fetcher, const std::string& dir, std::string_view goos,
                                              std::string_view goarch, const Logf& logf, const Context& ctx);
[[nodiscard]] Result<void> FetchOnnxRuntimeTo(const std::string& dir, std::string_view goos,
                                              std::string_view goarch, const Logf& logf, const Context& ctx);

// The same from an archive on disk ("解压 onnxruntime: %w"), for the library
// of system `goos`; the archive is not checked against the platform.
[[nodiscard]] Result<void> ExtractOnnxRuntimeArchive(const std::string& archive_path, const std::string& dir,
                                                     std::string_view goos, const Logf& logf);

namespace internal {

// <data>/tools/onnxruntime.
[[nodiscard]] std::string ortDir();
[[nodiscard]] std::string ortLibName();
// OrtLibPath.
[[nodiscard]] std::string embedOrtLibPath(const config::Config& cfg);
// The managed marker, white space trimmed, reads "1.30.0".
[[nodiscard]] bool ortUpToDate();

[[nodiscard]] Result<void> ensureORTLib(const Fetcher& fetcher, const config::Config& cfg, const Logf& logf,
                                        const Context& ctx);

// Fetches for the running platform into a staging directory inside the
// directory of `lib_path`, then renames the library over the one there and
// writes the marker beside it.
[[nodiscard]] Result<void> installOnnxRuntime(const Fetcher& fetcher, const std::string& lib_path, const Logf& logf,
                                              const Context& ctx);

// Puts the library at `dir`/`lib_name` unless a file is there already: the
// first file, walking the tree in lexical order, named "libonnxruntime*"
// (not "*.h") or "onnxruntime.dll", outside any ".dSYM" folder, is renamed
// there and logged "  ✓ <name> → <lib_name>". None: "未在 %s 找到 onnxruntime
// 库文件".
[[nodiscard]] Result<void> normalizeOrtLib(const std::string& dir, const std::string& lib_name, const Logf& logf);

// A zip download spooled to "tavik-ort-*.zip" in the system's temporary
// directory ("写入临时 zip: %w"), unpacked flat, and removed.
[[nodiscard]] Result<void> downloadZipExtract(const Fetcher& fetcher, const std::string& url, const std::string& dir,
                                              const MemberFilter& keep, const Logf& logf, const Context& ctx);

}  // namespace internal
}  // namespace tavik::doctor
