// Replacing the running program's executable file in place, and keeping an
// app bundle's Info.plist and signature in step with the new version.
//
//   E + ".download"   the verified download, staged by the update manager
//   E + ".old"        the previous executable, kept until the next start
//
// After a swap E holds the new build and the running process goes on with
// the old one (the kernel keeps the file it was started from); a restart
// starts the new build, which clears E + ".old" (handoff.h).
//
// Not thread-safe against itself: the update manager runs one swap at a time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik::update {

// Installs `staged` as the running executable (ExecutablePath), see
// ReplaceBinary.
[[nodiscard]] Result<void> SwapBinary(const std::string& staged, std::string_view version);

// The file operations of a swap, replaceable so tests can fail each step.
// Each returns 0 or -1 with errno set, as the system calls do.
struct SwapFs {
  std::function<int(const char* from, const char* to)> link = ::link;
  std::function<int(const char* from, const char* to)> rename = ::rename;
  std::function<int(const char* path, mode_t mode)> chmod = ::chmod;
};

// Puts `staged` at `executable` and keeps the previous file as
// `executable` + ".old". The previous file is first linked to its ".old"
// name and the staged one then renamed over `executable`, so at every moment
// `executable` names a complete program; where hard links are not possible
// it is renamed aside instead and renamed back should the second step fail.
// Errors:
//   "update: 改名当前二进制失败（E）: %w——目标目录可能无写权限，请手动更新"
//       nothing has changed;
//   "update: 新版本就位失败: %w"      the previous executable is back at E;
//   "update: 设置可执行权限失败: %w"   the new one is at E, the old at E.old.
// On success the app bundle around E, if any, is brought up to `version`
// (PostSwap); that step's failures are not reported.
[[nodiscard]] Result<void> ReplaceBinary(const std::string& executable, const std::string& staged,
                                         std::string_view version, const SwapFs& fs = {});

// For an executable inside an app bundle: patches the bundle's Info.plist
// to `version` and re-signs the bundle. Silent.
void PostSwap(const std::string& executable, std::string_view version);

// R when `executable` is R + "/Contents/MacOS/" + name, R ending in ".app"
// and name not empty (cut at the first "/Contents/MacOS/").
std::optional<std::string> AppBundleRoot(std::string_view executable);

// `plist` with the string values of CFBundleShortVersionString set to
// `version` and of CFBundleVersion to BundleBuildVersion(version), wherever
// "<key>K</key>", white space and "<string>…</string>" follow each other.
// Keys that are absent are not added; everything else is kept as it is.
std::string PatchPlistText(std::string_view plist, std::string_view version);

// PatchPlistText on the file at `path`, written back only when it changed.
// A file that cannot be read or written is left alone.
void PatchAppBundlePlist(const std::string& path, std::string_view version);

// Ad-hoc signature of the whole bundle with codesign, on macOS, where a
// modified bundle would otherwise fail its signature check.
void ResignAppBundle(const std::string& root);

}  // namespace tavik::update
