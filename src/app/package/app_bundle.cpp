/*
 * Lays out a macOS application bundle around an executable's bytes and signs it. runAppBundle
 * prepares the inputs: it reads the binary, refuses one that is not Mach-O before anything is
 * written, renders the icon into a scratch folder and tries to make a signer. buildApp then writes
 * the bundle in a fixed order: icon, Info.plist, executable and companions, and the signature
 * last. Icon and signing trouble only degrades the result with a warning, while a failed read or
 * write of a needed file ends the build with an error.
 */
#include "app/package/app_bundle.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "app/package/app_icon.h"
#include "app/package/binary_format.h"
#include "app/package/apple_tools.h"
#include "app/package/scratch.h"
#include "app/package/step_helpers.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/temp_dir.h"
#include "update/executable.h"
#include "update/version.h"

namespace tavik::package {
namespace {

// Character data as Go's xml.EscapeText writes it.
std::string EscapeXML(std::string_view s) {
  // Works byte by byte: the bytes of a multi-byte UTF-8 character match none of the ASCII cases
  // and are copied as they are. For example, 1<2&"3" becomes 1&lt;2&amp;&#34;3&#34;.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Only the value is escaped, so `key` must be free of markup, as the literals passed below are.
std::string StringEntry(std::string_view key, std::string_view value) {
  return Sprintf("  <key>%s</key><string>%s</string>\n", key, EscapeXML(value));
}

std::string TrueEntry(std::string_view key) { return Sprintf("  <key>%s</key><true/>\n", key); }

}  // namespace

// Pass `with_icon` as true only when tavik.icns was really made in this build. The order and
// spacing of the entries are part of the expected output.
std::string infoPlist(bool windowed, bool with_icon, std::string_view version) {
  std::string p =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  p += StringEntry("CFBundleName", "Tavik");
  p += StringEntry("CFBundleDisplayName", "Tavik");
  p += StringEntry("CFBundleIdentifier", windowed ? "com.tavik.desktop" : "com.tavik.daemon");
  // The build version has to be numeric, so it is derived from the text: "0.1.4" stays as it is,
  // while "dev-abc1234-dirty" gives 1.0.180097588. The short version string below keeps the text
  // itself.
  p += StringEntry("CFBundleVersion", update::BundleBuildVersion(version));
  p += StringEntry("CFBundleShortVersionString", version);
  p += StringEntry("CFBundlePackageType", "APPL");
  p += StringEntry("CFBundleExecutable", "tavik");
  // Names the icon without its extension; it must match the tavik.icns that buildApp writes to
  // Resources.
  if (with_icon) p += StringEntry("CFBundleIconFile", "tavik");
  p += TrueEntry("LSUIElement");
  if (windowed) p += StringEntry("LSApplicationCategoryType", "public.app-category.video");
  p += TrueEntry("NSHighResolutionCapable");
  p += "</dict>\n</plist>\n";
  return p;
}

Result<void> signAppBundle(const std::string& bundle) {
  // A system without the tool gets an unsigned bundle and no error.
  if (!apple::Found("codesign")) return {};
  apple::ToolRun r = apple::CodesignAdhoc(bundle);
  if (!r.ok()) return Fail(ToolFailure("codesign " + bundle, *r.error, r.output));
  return {};
}

Result<void> buildApp(const std::string& output, std::string_view executable, bool windowed,
                      const std::string& icon_png, AppleSigner* signer, std::string_view version,
                      const std::vector<std::string>& companions) {
  const std::string contents = path::Join(output, "Contents");
  const std::string macos = path::Join(contents, "MacOS");
  // Creates the bundle directory and Contents on the way, so the later writes find their parents.
  if (auto r = MakeDirs(macos, 0755); !r) return r;
  bool with_icon = false;
  if (!icon_png.empty()) {
    const std::string resources = path::Join(contents, "Resources");
    if (auto r = MakeDirs(resources, 0755); !r) return r;
    // Three outcomes: an error, false when iconutil is missing, and true when the file was
    // written. Only the last lets the plist name an icon.
    auto made = buildICNS(icon_png, path::Join(resources, "tavik.icns"));
    if (!made) {
      Print(Sprintf("⚠️  合成 .icns 失败（降级为无图标）: %v\n", made.error()));
    } else if (!*made) {
      Print("⚠️  未找到 iconutil（macOS 自带，通常不会缺失），降级为无图标\n");
    } else {
      with_icon = true;
    }
  }
  // Comes after the icon step because `with_icon` decides whether the plist has an icon entry.
  if (auto r = WriteFile(path::Join(contents, "Info.plist"), infoPlist(windowed, with_icon, version), 0644); !r) {
    return r;
  }
  if (auto r = WriteFile(path::Join(contents, "PkgInfo"), "APPL????", 0644); !r) return r;
  if (auto r = WriteFile(path::Join(macos, "tavik"), executable, 0755); !r) return r;
  for (const std::string& c : companions) {
    auto bytes = ReadFile(c);
    if (!bytes) return Fail(bytes.error());
    // Companions land flat under their base names, so the names must differ from each other and
    // from "tavik".
    if (auto r = WriteFile(path::Join(macos, path::Base(c)), *bytes, 0644); !r) return r;
  }
  // Left by earlier builds that launched through a wrapper.
  std::error_code ec;
  // The error_code overload does not throw, so a file that is not there, the usual case, is
  // ignored. It runs before signing, since removing a file afterwards would break the seal.
  std::filesystem::remove(path::Join(macos, "tavik-bin"), ec);
  // Signing must be the last change to the bundle: the signature covers its contents.
  Result<void> signed_ok = signer ? signer->SignApp(output) : signAppBundle(output);
  if (!signed_ok) Print(Sprintf("⚠️  代码签名失败（降级为未签名）: %v\n", signed_ok.error()));
  return {};
}

Result<void> runAppBundle(const AppBundleFlags& flags, std::string_view version, const Environment& env) {
  std::string bin = flags.bin;
  if (bin.empty()) {
    auto exe = update::ExecutablePath();
    if (!exe) return Fail(exe.error());
    bin = *exe;
  }
  auto bytes = ReadFile(bin);
  if (!bytes) return Fail(Errorf("读取二进制 %s: %w", bin, bytes.error()));
  // Another system's program in a macOS bundle could not start.
  if (auto r = requireBuiltFor(bin, *bytes, BinaryFormat::kMachO, "应用包"); !r) return r;

  std::string output = flags.out;
  if (output.empty()) {
    // Without a home directory the bundle goes below the working directory.
    output = path::Join({env.Get("HOME"), "Applications", flags.windowed ? "Tavik.app" : "tavik.app"});
  }

  // Made only after the binary has passed its check, so a refusal leaves no folder behind. The
  // ScratchPath removes the folder on the returns below.
  Result<ScratchPath> work = makeScratchDir(SystemTempDir(), "tavik-appbundle-");
  if (!work) return Fail(work.error());

  std::string icon = path::Join(work->path(), "icon-base.png");
  auto rendered = renderAppIconPNG(icon);
  if (!rendered) {
    Print(Sprintf("⚠️  图标渲染失败（降级为无图标）: %v\n", rendered.error()));
    icon.clear();
  } else if (!*rendered) {
    // No error but no picture either: an empty path tells buildApp to skip the icon step.
    icon.clear();
  }

  // A failure here is not reported; a null signer makes buildApp sign ad hoc instead.
  auto signer = newAppleSigner({.profile = "auto"}, env);
  // Declared after `signer`, so it is destroyed first and closes the signer while the pointer
  // still holds, on the error return as well.
  struct CloseOnExit {
    AppleSigner* s;
    ~CloseOnExit() {
      if (s) s->Close();
    }
  } close_signer{signer ? &*signer : nullptr};

  if (auto r = buildApp(output, *bytes, flags.windowed, icon, signer ? &*signer : nullptr, version); !r) return r;

  Print(Sprintf("✅ 已生成应用包: %s\n", output));
  if (flags.windowed) {
    // %q puts the path in quotes, so the printed command also works for a path with spaces.
    Print(Sprintf("运行: open %q            # 桌面窗口；关窗隐藏常驻，菜单「退出 Tavik」退出\n", output));
    Print("提示: 再次运行 tavik desktop（或重复 open）可唤起已开的窗口\n");
  } else {
    Print(Sprintf("运行: open %q --args serve        # 或双击后由登录项启动\n", output));
    Print(Sprintf("提示: 也可将 %s 加入「登录项」实现开机自启\n", output));
  }
  return {};
}

}  // namespace tavik::package
