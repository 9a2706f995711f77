#include "update/swap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "update/executable.h"
#include "update/version.h"

#if defined(__APPLE__)
#include "base/context.h"
#include "platform/process/process.h"
#endif

namespace tavik::update {

namespace {

constexpr std::string_view kBundleMarker = "/Contents/MacOS/";

bool IsPlistSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Replaces, in every "<key>K</key> <string>v</string>" of `text`, v by `value`.
std::string SetPlistString(std::string_view text, std::string_view key, std::string_view value) {
  const std::string open = "<key>" + std::string(key) + "</key>";
  std::string out;
  size_t from = 0;  // text before this offset has been copied to out
  size_t at = 0;
  while ((at = text.find(open, at)) != std::string_view::npos) {
    size_t p = at + open.size();
    while (p < text.size() && IsPlistSpace(text[p])) ++p;
    if (text.substr(p, 8) != "<string>") {
      at += open.size();
      continue;
    }
    size_t start = p + 8;
    size_t end = start;
    while (end < text.size() && text[end] != '<') ++end;
    if (text.substr(end, 9) != "</string>") {
      at += open.size();
      continue;
    }
    out.append(text.substr(from, start - from));
    out.append(value);
    from = end;
    at = end + 9;
  }
  out.append(text.substr(from));
  return out;
}

Error RenameAsideError(const std::string& executable, int err) {
  return Errorf("update: 改名当前二进制失败（%s）: %w——目标目录可能无写权限，请手动更新", executable,
                Error::FromErrno("rename", executable, err));
}

}  // namespace

Result<void> SwapBinary(const std::string& staged, std::string_view version) {
  Result<std::string> exe = ExecutablePath();
  if (!exe) return Fail(exe.error());
  return ReplaceBinary(*exe, staged, version);
}

Result<void> ReplaceBinary(const std::string& executable, const std::string& staged,
                           std::string_view version, const SwapFs& fs) {
  const std::string old = executable + ".old";
  (void)::unlink(old.c_str());  // a leftover of an earlier swap; absent is fine
  bool linked = fs.link(executable.c_str(), old.c_str()) == 0;
  if (!linked && fs.rename(executable.c_str(), old.c_str()) != 0) {
    return Fail(RenameAsideError(executable, errno));
  }
  if (fs.rename(staged.c_str(), executable.c_str()) != 0) {
    Error cause = Error::FromErrno("rename", staged, errno);
    if (linked) {
      (void)::unlink(old.c_str());  // the executable itself was never moved
    } else {
      (void)fs.rename(old.c_str(), executable.c_str());
    }
    return Fail(Errorf("update: 新版本就位失败: %w", cause));
  }
  if (fs.chmod(executable.c_str(), 0755) != 0) {
    return Fail(Errorf("update: 设置可执行权限失败: %w", Error::FromErrno("chmod", executable, errno)));
  }
  PostSwap(executable, version);
  return {};
}

void PostSwap(const std::string& executable, std::string_view version) {
  std::optional<std::string> root = AppBundleRoot(executable);
  if (!root) return;
  PatchAppBundlePlist(*root + "/Contents/Info.plist", version);
  ResignAppBundle(*root);
}

std::optional<std::string> AppBundleRoot(std::string_view executable) {
  size_t at = executable.find(kBundleMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view root = executable.substr(0, at);
  std::string_view name = executable.substr(at + kBundleMarker.size());
  if (root.empty() || !root.ends_with(".app") || name.empty()) return std::nullopt;
  return std::string(root);
}

std::string PatchPlistText(std::string_view plist, std::string_view version) {
  std::string out = SetPlistString(plist, "CFBundleShortVersionString", version);
  return SetPlistString(out, "CFBundleVersion", BundleBuildVersion(version));
}

void PatchAppBundlePlist(const std::string& path, std::string_view version) {
  Result<std::string> content = ReadFile(path);
  if (!content) return;
  std::string patched = PatchPlistText(*content, version);
  if (patched == *content) return;
  // Written in place, keeping the file's permissions; a failure leaves the
  // bundle at its old version numbers, which only the About box shows.
  (void)WriteFile(path, patched, 0644);
}

void ResignAppBundle([[maybe_unused]] const std::string& root) {
#if defined(__APPLE__)
  if (!process::LookPath("codesign")) return;
  // The bundle still runs with a broken signature on the developer's own
  // machine; its exit status is of no use to us.
  (void)process::Run({.program = "codesign", .args = {"--force", "--deep", "--sign", "-", root},
                      .output = process::Output::kCombined},
                     Context::Background());
#else
  // Only macOS checks bundle signatures; elsewhere there is nothing to sign
  // and no codesign to run.
#endif
}

}  // namespace tavik::update
