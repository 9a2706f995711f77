/*
 * Keeps a usable ONNX Runtime library on disk: it decides from a file check and a version marker
 * whether to act, then downloads, unpacks and installs the release for the host. The
 * settings-driven entry points lead to ensureORTLib, which hands any real work to
 * installOnnxRuntime. That stages a complete copy through FetchOnnxRuntimeTo and moves just the
 * library into the target directory. Download and on-disk unpacking share the same ending, Finish,
 * which gives the library its standard name before writing the marker. That order matters
 * throughout, because ortUpToDate trusts the marker without looking at the library.
 */
#include "doctor/onnxruntime.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/host.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/temp_dir.h"
#include "config/settings.h"
#include "doctor/internal/download.h"
#include "doctor/internal/unpack.h"

namespace tavik::doctor {
namespace {

struct OrtAsset {
  std::string_view platform;
  std::string_view pattern;  // %s: the version
};

constexpr OrtAsset kOrtAssets[] = {
    {"linux/amd64", "onnxruntime-linux-x64-%s.tgz"},
    {"linux/arm64", "onnxruntime-linux-aarch64-%s.tgz"},
    {"darwin/amd64", "onnxruntime-osx-x86_64-%s.tgz"},
    {"darwin/arm64", "onnxruntime-osx-arm64-%s.tgz"},
    {"windows/amd64", "onnxruntime-win-x64-%s.zip"},
};

// What a tar release keeps: the library files, not the headers named after
// them.
bool TarKeep(std::string_view rel) {
  // Matches by prefix because the library in a tar may carry its version:
  // "lib/libonnxruntime.so.1.30.0" is kept and gets its plain name later, in normalizeOrtLib.
  std::string base = path::Base(rel);
  return base.starts_with("libonnxruntime") && !base.ends_with(".h");
}

MemberFilter ZipKeep(std::string_view goos) {
  // An exact match is enough here, as the flat unpacker passes base names and writes the file
  // straight to the top of the directory. The name is captured as an owned string, so the filter
  // does not depend on the caller's `goos` view staying alive.
  return [name = ortLibNameFor(goos)](std::string_view base) { return base == name; };
}

bool Candidate(std::string_view rel, std::string_view name) {
  // Tests the whole relative path, not the base name: a file inside a ".dSYM" folder can be named
  // just like the library, and TarKeep lets it through.
  if (rel.find(".dSYM") != std::string_view::npos) return false;
  return (name.starts_with("libonnxruntime") || name == "onnxruntime.dll") && !name.ends_with(".h");
}

// The first candidate below `dir`/`rel`, directories entered as met, each
// directory's entries in byte order (the order of Go's WalkDir).
Result<std::optional<std::string>> FindLibrary(const std::string& dir, const std::string& rel) {
  const std::string at = rel.empty() ? dir : path::Join(dir, rel);
  DIR* d = ::opendir(at.c_str());
  if (d == nullptr) return Fail(Error::FromErrno("open", at, errno));
  // Names are gathered and the handle closed before any descent, so the recursion holds one open
  // directory at a time. Sorting makes the choice independent of the file system's order:
  // "libonnxruntime.so.1.30.0" comes before "libonnxruntime_providers_shared.so", since '.' sorts
  // below '_'.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string child = rel.empty() ? name : path::Join(rel, name);
    struct stat st {};
    // lstat does not follow links, so a link to a directory is not entered and the walk cannot
    // loop or leave `dir`.
    if (::lstat(path::Join(dir, child).c_str(), &st) != 0) {
      return Fail(Error::FromErrno("lstat", path::Join(dir, child), errno));
    }
    if (S_ISDIR(st.st_mode)) {
      auto found = FindLibrary(dir, child);
      // An error or a hit ends the walk; an empty optional means this subtree had no candidate,
      // and the next sibling is tried.
      if (!found || *found) return found;
      continue;
    }
    if (Candidate(child, name)) return std::optional<std::string>(child);
  }
  return std::optional<std::string>();
}

Result<void> WriteMarker(const std::string& dir) {
  return WriteFileAtomic(path::Join(dir, "VERSION"), kOrtVersion, 0644);
}

// The library to its standard name, then the marker.
Result<void> Finish(const std::string& dir, std::string_view goos, const Logf& logf) {
  // A failure here returns before the marker is written, so a directory without a library is not
  // marked as current.
  if (auto r = internal::normalizeOrtLib(dir, ortLibNameFor(goos), logf); !r) return r;
  return WriteMarker(dir);
}

}  // namespace

std::string ortLibNameFor(std::string_view goos) {
  if (goos == "linux") return "libonnxruntime.so";
  if (goos == "darwin") return "libonnxruntime.dylib";
  return "onnxruntime.dll";
}

std::string OrtLibPath(const config::Config& cfg) { return internal::embedOrtLibPath(cfg); }

bool ORTOutdated(const config::Config& cfg) {
  if (!ExistsNotDir(internal::embedOrtLibPath(cfg))) return true;
  // The marker describes the managed copy only, so it has no say over a configured library that
  // exists.
  if (!cfg.EmbedOnnxLib.empty()) return false;
  return !internal::ortUpToDate();
}

Result<void> FixOnnxRuntime(const Fetcher& fetcher, const config::Config& cfg, const Logf& logf,
                            const Context& ctx) {
  return internal::ensureORTLib(fetcher, cfg, logf, ctx);
}

Result<void> FixOnnxRuntime(const config::Config& cfg, const Logf& logf, const Context& ctx) {
  return FixOnnxRuntime(ProcessFetcher(), cfg, logf, ctx);
}

Result<void> FixEmbedding(const Fetcher& fetcher, const config::Config& cfg, const Logf& logf,
                          const Context& ctx) {
  if (cfg.EmbedBackend != "local") return {};
  return internal::ensureORTLib(fetcher, cfg, logf, ctx);
}

Result<void> FixEmbedding(const config::Config& cfg, const Logf& logf, const Context& ctx) {
  return FixEmbedding(ProcessFetcher(), cfg, logf, ctx);
}

Result<std::string> OrtAssetFor(std::string_view goos, std::string_view goarch) {
  const std::string key = std::string(goos) + "/" + std::string(goarch);
  for (const OrtAsset& a : kOrtAssets) {
    // For "linux" and "arm64" the key "linux/arm64" gives "onnxruntime-linux-aarch64-1.30.0.tgz";
    // OrtURL then puts "/v1.30.0/" between the source's base address and that name.
    if (a.platform == key) return Sprintf(a.pattern, kOrtVersion);
  }
  return Fail(Errorf("暂不支持的平台上自动安装 onnxruntime: %s/%s", goos, goarch));
}

Result<std::string> OrtURL(const ReleaseSources& sources, std::string_view goos, std::string_view goarch) {
  Result<std::string> name = OrtAssetFor(goos, goarch);
  if (!name) return Fail(name.error());
  return sources.onnxruntime + "/v" + std::string(kOrtVersion) + "/" + *name;
}

Result<std::string> OrtURL(std::string_view goos, std::string_view goarch) {
  return OrtURL(ProcessFetcher().sources(), goos, goarch);
}

Result<void> FetchOnnxRuntimeTo(const Fetcher& fetcher, const std::string& dir, std::string_view goos,
                                std::string_view goarch, const Logf& logf, const Context& ctx) {
  Result<std::string> url = OrtURL(fetcher.sources(), goos, goarch);
  if (!url) return Fail(url.error());
  if (auto r = MakeDirs(dir, 0755); !r) return r;
  Result<void> got = url->ends_with(".zip")
                         ? internal::downloadZipExtract(fetcher, *url, dir, ZipKeep(goos), logf, ctx)
                         : internal::downloadExtract(fetcher, *url, dir, TarKeep, logf, ctx);
  if (!got) return Fail(Errorf("下载 onnxruntime: %w", got.error()));
  return Finish(dir, goos, logf);
}

Result<void> FetchOnnxRuntimeTo(const std::string& dir, std::string_view goos, std::string_view goarch,
                                const Logf& logf, const Context& ctx) {
  return FetchOnnxRuntimeTo(ProcessFetcher(), dir, goos, goarch, logf, ctx);
}

// `goos` must fit the archive: it sets the name the library ends up with, and for a zip also which
// file is unpacked. The tar filter accepts the library files of any platform.
Result<void> ExtractOnnxRuntimeArchive(const std::string& archive_path, const std::string& dir,
                                       std::string_view goos, const Logf& logf) {
  if (auto r = MakeDirs(dir, 0755); !r) return r;
  Result<void> got = archive_path.ends_with(".zip")
                         ? internal::extractFlatZipFile(archive_path, dir, ZipKeep(goos), logf)
                         : ExtractArchiveFile(archive_path, dir, TarKeep, logf);
  if (!got) return Fail(Errorf("解压 onnxruntime: %w", got.error()));
  return Finish(dir, goos, logf);
}

namespace internal {

std::string ortDir() { return path::Join(toolsDir(), "onnxruntime"); }

std::string ortLibName() { return ortLibNameFor(HostOS()); }

std::string embedOrtLibPath(const config::Config& cfg) {
  if (!cfg.EmbedOnnxLib.empty()) return cfg.EmbedOnnxLib;
  return path::Join(ortDir(), ortLibName());
}

bool ortUpToDate() {
  Result<std::string> marker = ReadFile(path::Join(ortDir(), "VERSION"));
  // Only an exact match counts, so a missing or unreadable marker, or one naming a newer version,
  // makes the managed copy due for installation again.
  return marker && strings::TrimSpace(*marker) == kOrtVersion;
}

Result<void> ensureORTLib(const Fetcher& fetcher, const config::Config& cfg, const Logf& logf,
                          const Context& ctx) {
  const std::string lib = embedOrtLibPath(cfg);
  if (ExistsNotDir(lib)) {
    if (ortUpToDate()) return {};
    if (!cfg.EmbedOnnxLib.empty()) {
      // The managed marker says nothing of a configured library's own
      // version; it is used as it is.
      Log(logf, "⚠️ 自定义 onnxruntime 库版本过旧（需 ≥%s）：%s", {kOrtVersion, lib});
      return {};
    }
    Log(logf, "==> 升级推理库 onnxruntime → %s（旧版无法初始化进程内推理）", {kOrtVersion});
    return installOnnxRuntime(fetcher, lib, logf, ctx);
  }
  // Reached when no file is at the path, managed or configured; the library goes into that path's
  // parent directory.
  Log(logf, "==> 安装推理库 onnxruntime %s（%s/%s）", {kOrtVersion, HostOS(), HostArch()});
  return installOnnxRuntime(fetcher, lib, logf, ctx);
}

Result<void> installOnnxRuntime(const Fetcher& fetcher, const std::string& lib_path, const Logf& logf,
                                const Context& ctx) {
  // Asked before anything is created, so an unsupported platform leaves no new directory behind.
  if (auto asset = OrtAssetFor(HostOS(), HostArch()); !asset) return Fail(asset.error());
  const std::string dir = path::Dir(lib_path);
  if (auto r = MakeDirs(dir, 0755); !r) return r;
  // Staged inside the target directory (same file system, so the final
  // rename is atomic), and a configured directory only ever receives the
  // library and its marker, never the rest of the archive.
  Result<TempDir> staging = TempDir::Make(dir, ".onnxruntime-");
  if (!staging) return Fail(staging.error());
  if (auto r = FetchOnnxRuntimeTo(fetcher, staging->path(), HostOS(), HostArch(), logf, ctx); !r) return r;
  const std::string name = ortLibName();
  const std::string from = staging->Join(name), to = path::Join(dir, name);
  // Replaces the directory entry in one step: a process that has the old library loaded keeps the
  // old file's contents, and a new one finds either the old or the new file.
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(Error::FromErrno("rename", from + " " + to, errno));
  // Written after the rename on purpose. If this fails, the old marker remains and the next run
  // installs again; written first, a failed rename would leave an old library marked as current,
  // and later upgrades would be skipped.
  return WriteMarker(dir);
}

Result<void> normalizeOrtLib(const std::string& dir, const std::string& lib_name, const Logf& logf) {
  // A zip unpacked flat normally ends here, its library already at the top under this name. If
  // nothing suitable was unpacked, the search below finds no candidate and reports it.
  if (ExistsNotDir(path::Join(dir, lib_name))) return {};
  auto found = FindLibrary(dir, "");
  if (!found) return Fail(found.error());
  if (!*found) return Fail(Errorf("未在 %s 找到 onnxruntime 库文件", dir));
  // The found path is relative to `dir`: "lib/libonnxruntime.so.1.30.0" becomes
  // "libonnxruntime.so" at the top, and other unpacked files stay where they are.
  const std::string from = path::Join(dir, **found), to = path::Join(dir, lib_name);
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(Error::FromErrno("rename", from + " " + to, errno));
  Log(logf, "  ✓ %s → %s", {path::Base(**found), lib_name});
  return {};
}

Result<void> downloadZipExtract(const Fetcher& fetcher, const std::string& url, const std::string& dir,
                                const MemberFilter& keep, const Logf& logf, const Context& ctx) {
  auto body = httpGet(fetcher, url, logf, ctx);
  if (!body) return Fail(body.error());
  // A zip's index sits at its end, so the whole body has to be on disk before unpacking can begin.
  auto spooled = spoolToTemp(**body, "tavik-ort-", ".zip", "写入临时 zip: %w");
  // Ends the transfer and its thread before the unpacking, and also when spooling failed, as the
  // error is looked at afterwards. `spooled` lives until the return, which keeps the file in place
  // while it is read.
  body->reset();
  if (!spooled) return Fail(spooled.error());
  return extractFlatZipFile(spooled->path(), dir, keep, logf);
}

}  // namespace internal
}  // namespace tavik::doctor
