// The macOS application bundle around a `tavik` executable, in the tray form
// (identifier "com.tavik.daemon", starts `serve`) or the windowed form
// ("com.tavik.desktop", starts `desktop`), and the `appbundle` command.
//
//   auto r = buildApp("dist/Tavik.app", exe_bytes, /*windowed=*/true, icon_png, &signer, version);
//
// The bundle is written in place: files of an earlier build that this one
// does not write stay (an old tavik.icns included). Icon and signing
// failures print a warning and the build goes on. Thread-compatible.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/package/apple_signer.h"
#include "base/environment.h"
#include "base/error.h"

namespace tavik::package {

// Contents/Info.plist, byte for byte.
std::string infoPlist(bool windowed, bool with_icon, std::string_view version);

// Writes the bundle at `output`. `signer` may be null: ad-hoc signing.
// `version` is the building program's version text. `companions`, the
// files the executable loads from beside itself, are copied next to it in
// Contents/MacOS before the bundle is signed.
[[nodiscard]] Result<void> buildApp(const std::string& output, std::string_view executable, bool windowed,
                                    const std::string& icon_png, AppleSigner* signer, std::string_view version,
                                    const std::vector<std::string>& companions = {});

// Ad-hoc signing of the whole bundle; success without `codesign`.
[[nodiscard]] Result<void> signAppBundle(const std::string& bundle);

// The `appbundle` command's flags, parsed.
struct AppBundleFlags {
  std::string out = "";
  std::string bin = "";
  bool windowed = false;
};

// The command's flags as its flag list shows them: name, help text.
struct AppBundleFlagHelp {
  std::string_view name, help;
};
inline constexpr AppBundleFlagHelp kAppBundleFlagHelp[] = {
    {"out", "输出 .app 路径（默认 ~/Applications/tavik.app；--windowed 时为 Tavik.app）"},
    {"bin", "tavik 二进制路径（默认取当前可执行文件）"},
    {"windowed", "生成桌面窗口形态（Dock 常驻应用，启动 tavik desktop），而非托盘常驻形态"},
};

// The command after its flags are parsed: reads the executable, renders the
// icon in a work folder, makes a signer and builds the bundle, then prints
// where it is and how to open it. `version` is the program's version text;
// HOME comes from `env`.
[[nodiscard]] Result<void> runAppBundle(const AppBundleFlags& flags, std::string_view version,
                                        const Environment& env);

}  // namespace tavik::package
