#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "app/build_info.h"
#include "app/commands.h"
#include "app/package/app_bundle.h"
#include "app/package/app_icon.h"
#include "app/package/binary_format.h"
#include "app/package/apple_signer.h"
#include "app/package/deb_depends.h"
#include "app/package/deb_package.h"
#include "app/package/disk_image.h"
#include "app/package/output_file.h"
#include "app/package/scratch.h"
#include "app/package/step_helpers.h"
#include "app/package_cmd.h"
#include "app/package_bundle.h"
#include "app/signals.h"
#include "base/companion.h"
#include "base/context.h"
#include "base/environment.h"
#include "base/file.h"
#include "base/flag.h"
#include "base/format.h"
#include "base/owned_fd.h"
#include "base/strings.h"
#include "base/temp_dir.h"
#include "platform/process/process.h"

namespace tavik::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDesktopEntry =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Tavik\n"
    "Comment=本地视频索引 MCP 服务\n"
    "Exec=/usr/local/bin/tavik desktop\n"
    "Icon=tavik\n"
    "Terminal=false\n"
    "Categories=AudioVideo;Video;Utility;\n";

// sqlite-vec's extension goes in as its project publishes it, linked
// without -z now; what lintian says of that is said once, here, so that a
// report of it for any other file still stands out.
constexpr std::string_view kPrebuiltCompanion = "vec0.so";
constexpr std::string_view kLintianOverrides =
    "# vec0.so 按 sqlite-vec 发布的原样打包，其链接未用 -z now\n"
    "tavik: hardening-no-bindnow [usr/local/lib/tavik/vec0.so]\n";

Result<void> writeBytes(const std::string& path, std::string_view data, mode_t mode) {
  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return Fail(Error::FromErrno("open", path, errno));
  std::optional<Error> werr;
  for (size_t off = 0; off < data.size();) {
    ssize_t w = ::write(fd.get(), data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      werr = Error::FromErrno("write", path, errno);
      break;
    }
    off += static_cast<size_t>(w);
  }
  if (fd.Close() != 0 && !werr) werr = Error::FromErrno("close", path, errno);
  if (werr) return Fail(*werr);
  return {};
}


// What goes into a package is stripped the way Debian's tools strip it; the
// build keeps its own copy with the symbols for debugging.
Result<void> stripForPackage(const std::string& file, bool shared_object) {
  process::Command cmd{.program = "strip", .args = {"--remove-section=.comment", "--remove-section=.note"}};
  if (shared_object) cmd.args.push_back("--strip-unneeded");
  cmd.args.push_back(file);
  process::Outcome out = process::Run(cmd, Context::Background());
  if (!out.ok()) return Fail(package::ToolFailure("strip " + file, *out.error, strings::TrimSpace(out.stderr_text)));
  return {};
}

// The files the executable loads at run time, found beside it or in the
// private library directory of the prefix it is installed under, each
// built for the same system as the executable. A package that must carry
// them (`required`) is refused without one; else its absence is told.
Result<std::vector<std::string>> companionsOf(const std::string& exe_path, package::BinaryFormat format,
                                              std::string_view package, bool required) {
  std::vector<std::string> found;
  const std::string dir = fs::path(exe_path).parent_path().string();
  for (std::string_view name : kCompanionFiles) {
    std::string at = CompanionFileIn(dir.empty() ? "." : dir, name);
    std::error_code ec;
    if (!fs::is_regular_file(at, ec)) {
      if (required) {
        return Fail(Errorf("未找到 %s（%s 旁与 %s 下都没有）：%s必须带上它，用 --bin 指定与它同在的 tavik",
                           std::string(name), dir, kPrivateLibDir, package));
      }
      PrintLine("⚠️  未找到 %s（%s 旁与 %s 下都没有），包内不含它", {std::string(name), dir, kPrivateLibDir});
      continue;
    }
    if (auto r = package::requireModuleBuiltFor(at, format, package); !r) return Fail(r.error());
    found.push_back(at);
  }
  return found;
}

// What the program needs beyond the libraries it links: ffmpeg for the
// media, the window's toolkits, fonts for the panel's Chinese text and its
// emoji markers, and the GStreamer plugins the player decodes H.264 and AAC
// with. apt brings none of the last four for sure without them here.
constexpr std::string_view kDependsFloor =
    "ffmpeg, libgtk-3-0, libwebkit2gtk-4.1-0, fonts-noto-cjk, fonts-noto-color-emoji, gstreamer1.0-libav, "
    "gstreamer1.0-plugins-good";

// The package name a dependency entry starts with ("libc6 (>= 2.34)").
std::string_view dependencyName(std::string_view entry) {
  entry = strings::TrimSpace(entry);
  return entry.substr(0, entry.find_first_of(" (|"));
}

// The fixed floor, each entry replaced by the computed one of the same
// package (which carries a version), then the other computed entries.
std::string mergeDepends(const std::vector<std::string>& computed) {
  std::vector<std::string> out;
  for (std::string_view f : strings::Split(kDependsFloor, ",")) out.emplace_back(strings::TrimSpace(f));
  for (const std::string& c : computed) {
    std::string entry(strings::TrimSpace(c));
    if (entry.empty()) continue;
    bool merged = false;
    for (std::string& o : out) {
      if (dependencyName(o) == dependencyName(entry)) {
        if (o.find('(') == std::string::npos) o = entry;
        merged = true;
      }
    }
    if (!merged) out.push_back(entry);
  }
  return strings::Join(out, ", ");
}

// The Depends of what the packaged ELF files link, above the fixed floor:
// by dpkg-shlibdeps (which wants a debian/control to stand in) where
// dpkg-dev is installed, else from the libraries' packages in the dpkg
// database. A library neither can place fails the package.
Result<std::string> debDepends(const std::string& work, const std::vector<std::string>& elves) {
  if (!process::LookPath("dpkg-shlibdeps")) {
    auto computed = package::dependsFromDpkg(elves, package::DpkgLibraries{});
    if (!computed) return Fail(computed.error());
    return mergeDepends(*computed);
  }
  const std::string dir = (fs::path(work) / "shlibdeps").string();
  std::error_code ec;
  fs::create_directories(fs::path(dir) / "debian", ec);
  if (ec) return Fail(Error("mkdir " + dir + "/debian: " + ec.message(), ec));
  if (auto r = writeBytes(dir + "/debian/control", "Source: tavik\n\nPackage: tavik\nArchitecture: any\n", 0644); !r)
    return Fail(r.error());
  process::Command cmd{.program = "dpkg-shlibdeps", .args = {"-O"}, .dir = dir};
  for (const std::string& f : elves) cmd.args.push_back("-e" + fs::absolute(f).string());
  process::Outcome out = process::Run(cmd, Context::Background());
  if (!out.ok()) {
    return Fail(package::ToolFailure("dpkg-shlibdeps", *out.error, strings::TrimSpace(out.stderr_text)));
  }
  std::vector<std::string> computed;
  for (std::string_view line : strings::Split(out.stdout_text, "\n")) {
    if (line.starts_with("shlibs:Depends=")) computed = strings::Split(line.substr(15), ",");
  }
  return mergeDepends(computed);
}

// A Debian package build that fails leaves nothing of its own behind: the
// output when this run would have made it, and the directories made for
// it. What was there before the run stays. Set up before the output's
// directory is made.
class UndoOutput {
 public:
  explicit UndoOutput(const std::string& output) : output_(output), output_existed_(EntryExists(output)) {
    // The outermost missing directory on the way is the one the run makes.
    for (fs::path p = fs::path(output).parent_path(); !p.empty() && p != "." && !EntryExists(p.string());
         p = p.parent_path()) {
      made_ = p.string();
    }
  }
  UndoOutput(const UndoOutput&) = delete;
  UndoOutput& operator=(const UndoOutput&) = delete;
  ~UndoOutput() {
    if (kept_) return;
    // A directory this run made holds nothing but what this run put there.
    if (!made_.empty()) {
      (void)RemoveAll(made_);
    } else if (!output_existed_) {
      (void)RemoveAll(output_);
    }
  }
  void Keep() { kept_ = true; }

 private:
  const std::string output_;
  const bool output_existed_;
  std::string made_;
  bool kept_ = false;
};

std::string platformOf(std::string_view target) {
  if (target == "app" || target == "dmg") return "darwin";
  if (target == "deb") return "linux";
  return "windows";
}

// The format a platform's executable has, and the targets that need it as a
// refusal names them.
std::pair<package::BinaryFormat, std::string_view> executableFormatOf(std::string_view platform) {
  if (platform == "linux") return {package::BinaryFormat::kELF, "deb 目标"};
  if (platform == "darwin") return {package::BinaryFormat::kMachO, "app/dmg 目标"};
  return {package::BinaryFormat::kPE, "exe/zip 目标"};
}

}  // namespace

std::string defaultPackageOut(std::string_view target, std::string_view arch, bool bundle) {
  const std::string suffix = bundle ? "-full" : "";
  const std::string v = Version();
  std::string name;
  if (target == "app") return "dist/Tavik.app";
  if (target == "dmg") {
    name = Sprintf("tavik-%s-%s-%s%s.dmg", v, "darwin", arch, suffix);
  } else if (target == "zip") {
    name = Sprintf("tavik-%s-%s-%s%s.zip", v, "windows", arch, suffix);
  } else if (target == "deb") {
    name = Sprintf("tavik-%s-%s-%s.deb", v, "linux", arch);
  } else {
    name = Sprintf("tavik-%s-%s-%s.exe", v, "windows", arch);
  }
  return (fs::path("dist") / name).string();
}

Result<void> copyFile(const std::string& src, const std::string& dst) {
  auto data = ReadFile(src);
  if (!data) return Fail(data.error());
  return writeBytes(dst, *data, 0644);
}

Result<void> buildDebArtifact(const std::string& out, std::string_view arch, std::string_view version,
                              std::string_view exe, const std::string& icon, const std::string& work,
                              const std::vector<std::string>& companions) {
  // Stripping only makes the package smaller: without binutils it goes
  // as it is.
  const bool strip = process::LookPath("strip").has_value();
  if (!strip) PrintLine("⚠️  未找到 strip（apt install binutils 可启用），包内程序按原样打包，未去除调试信息", {});
  const std::string bin = (fs::path(work) / "tavik").string();
  if (auto r = writeBytes(bin, exe, 0755); !r) return r;
  if (strip) {
    if (auto r = stripForPackage(bin, false); !r) return r;
  }
  std::vector<package::debData> files{{.dest = "/usr/local/bin/tavik", .src = bin, .mode = 0755}};
  std::vector<std::string> linked{bin};
  const std::string libdir = (fs::path(work) / "lib").string();
  for (const std::string& c : companions) {
    std::error_code ec;
    fs::create_directories(libdir, ec);
    if (ec) return Fail(Error("mkdir " + libdir + ": " + ec.message(), ec));
    const std::string name = fs::path(c).filename().string();
    const std::string copy = (fs::path(libdir) / name).string();
    if (auto r = copyFile(c, copy); !r) return r;
    if (strip) {
      if (auto r = stripForPackage(copy, true); !r) return r;
    }
    files.push_back({.dest = Sprintf("/usr/local/%s/%s", kPrivateLibDir, name), .src = copy, .mode = 0644});
    linked.push_back(copy);
  }
  if (!icon.empty()) {
    for (int size : {256, 512}) {
      const std::string png = (fs::path(work) / Sprintf("tavik-%d.png", size)).string();
      if (auto r = package::scalePNG(icon, png, size); !r) return r;
      files.push_back({.dest = Sprintf("/usr/share/icons/hicolor/%dx%d/apps/tavik.png", size, size),
                       .src = png,
                       .mode = 0644});
    }
  } else {
    PrintLine("⚠️  无应用图标，.desktop 入口将使用系统默认图标", {});
  }
  const std::string entry = (fs::path(work) / "tavik.desktop").string();
  if (auto r = writeBytes(entry, kDesktopEntry, 0644); !r) return r;
  files.push_back({.dest = "/usr/share/applications/tavik.desktop", .src = entry, .mode = 0644});
  if (std::ranges::any_of(companions, [](const std::string& c) { return fs::path(c).filename() == kPrebuiltCompanion; })) {
    const std::string overrides = (fs::path(work) / "lintian-overrides").string();
    if (auto r = writeBytes(overrides, kLintianOverrides, 0644); !r) return r;
    files.push_back({.dest = "/usr/share/lintian/overrides/tavik", .src = overrides, .mode = 0644});
  }
  auto depends = debDepends(work, linked);
  if (!depends) return Fail(depends.error());
  return package::writeDebPackage(out, files, "tavik", version, arch, "Tavik <packaging@tavik.invalid>", *depends, "",
                                  "Tavik 本地视频索引服务（桌面窗口版）\n"
                                  "对指定目录视频建索引（转写+帧网格+画面描述），经 MCP 交给 AI 助手检索分析；\n"
                                  "本包提供桌面窗口形态（tavik desktop）与完整命令行。");
}

SignalSubscription scratchGoesOnSignal() {
  // A write past the file-size limit fails as a write, with the file's name,
  // rather than ending the process where nothing takes the scratch files.
  // The tools the build runs get every signal's default back.
  ::signal(SIGXFSZ, SIG_IGN);
  return SignalSubscription({SIGINT, SIGTERM, SIGHUP}, [](int sig) {
    package::removeScratchForGood();
    EndBySignal(sig);
  });
}

Result<void> cmdPackage(const std::vector<std::string>& args) {
  flag::FlagSet set("package");
  std::string* target = set.String("target", "auto", "打包目标：auto|app|dmg|deb|exe|zip");
  std::string* bin = set.String("bin", "", "tavik 二进制路径（默认取当前可执行文件）");
  std::string* gui_bin = set.String("gui-bin", "", "GUI 版二进制路径（zip 目标可选：同时打入 tavik-gui.exe）");
  std::string* out = set.String(
      "out", "", "输出路径（默认 dist/tavik-<版本>-<平台>-<架构>.<扩展名>；app 目标为 dist/Tavik.app；--bundle 时加 -full 后缀）");
  std::string* arch = set.String("arch", "amd64", "deb/exe 产物架构标注（应与二进制实际架构一致）");
  std::string* icon = set.String("icon", "", "应用图标 PNG 路径（默认自动从品牌 SVG 渲染）");
  bool* no_icon = set.Bool("no-icon", false, "跳过应用图标");
  bool* bundle = set.Bool("bundle", false, "装配离线完整版随包资产（默认模型 + ffmpeg 等，目标平台按 --target/--arch）");
  const Environment env = Environment::Process();
  std::string cache_default = ".cache/bundle";
  if (auto v = env.Lookup("TAVIK_BUNDLE_CACHE"); v && !v->empty()) cache_default = *v;
  std::string* cache =
      set.String("bundle-cache", cache_default, "随包资产下载缓存目录（断点重跑，或 TAVIK_BUNDLE_CACHE，默认 .cache/bundle）");
  std::string* apple_dir = set.String("apple-bundle-dir", "", "Apple 证书与描述文件目录（默认自动查找 ./apple-bundle 或父级 apple-bundle）");
  std::string* apple_profile = set.String("apple-profile", "auto", "描述文件选择：auto|publish|dev|<文件路径>（默认 auto 优先 publish）");
  std::string* apple_id = set.String("apple-id", "", "代码签名 Identity 证书名称（默认自动从证书/钥匙串探测）");
  std::string* p12 = set.String("apple-p12-pass", "", "P12 证书密码（或环境变量 TAVIK_APPLE_P12_PASS，默认空密码）");
  std::string* account = set.String("apple-account", "", "Apple ID 账号邮箱（用于公证，默认从 apple-bundle/ 或环境变量读取）");
  std::string* password = set.String("apple-password", "", "Apple ID App 专用密码（用于公证，默认从 apple-bundle/passwd 或环境变量读取）");
  std::string* team = set.String("apple-team-id", "", "Apple 开发者 Team ID（用于公证，默认从证书或描述文件自动提取）");
  bool* notarize = set.Bool("notarize", false, "对生成的 macOS DMG 镜像执行 Apple 公证与票据装订（需 Apple 凭据）");
  std::string* notarize_file = set.String("notarize-file", "", "直接对已存在的 .dmg 镜像执行 Apple 公证与票据装订并退出");
  if (auto r = set.Parse(args); !r) return r;
  const SignalSubscription stop = scratchGoesOnSignal();

  auto signerInputs = [&] {
    std::string pass = *p12;
    if (pass.empty())
      if (auto v = env.Lookup("TAVIK_APPLE_P12_PASS")) pass = *v;
    return package::AppleSignerInputs{.bundle_dir = *apple_dir,
                                      .profile = *apple_profile,
                                      .identity = *apple_id,
                                      .p12_password = pass,
                                      .account = *account,
                                      .password = *password,
                                      .team_id = *team};
  };
  if (!notarize_file->empty()) {
    auto signer = package::newAppleSigner(signerInputs(), env);
    if (!signer) return Fail(signer.error());
    auto r = signer->NotarizeDMG(*notarize_file);
    signer->Close();
    return r;
  }

  std::string t = *target;
  if (t != "auto" && t != "app" && t != "dmg" && t != "deb" && t != "exe" && t != "zip")
    return Fail(Errorf("未知打包目标 %q（可选 auto|app|dmg|deb|exe|zip）", t));
  if (t == "auto") t = "dmg";
  if (*bundle && (t == "deb" || t == "exe"))
    return Fail(Errorf("--bundle 仅支持 app|dmg|zip 目标（%s 无随包资产落位形态）", t));
  const std::string platform = platformOf(t);

  std::string exe_path = *bin;
  if (exe_path.empty()) {
    std::error_code ec;
    exe_path = fs::read_symlink("/proc/self/exe", ec).string();
  }
  auto exe = ReadFile(exe_path);
  if (!exe) return Fail(Errorf("读取二进制 %s: %w", exe_path, exe.error()));
  // No artefact from another system's executable: it could not start.
  const auto [format, needed_by] = executableFormatOf(platform);
  if (auto r = package::requireBuiltFor(exe_path, *exe, format, needed_by); !r) return r;
  // Nor from a library, or from a build for another machine than the
  // package says it is for.
  if (t == "deb") {
    if (auto r = package::requireElfProgramFor(exe_path, *exe, *arch, needed_by); !r) return r;
  }
  if (t == "zip" && !gui_bin->empty()) {
    auto gui = ReadFile(*gui_bin);
    if (!gui) return Fail(Errorf("读取二进制 %s: %w", *gui_bin, gui.error()));
    if (auto r = package::requireBuiltFor(*gui_bin, *gui, format, needed_by); !r) return r;
  }
  // The GUI module and the sqlite-vec extension go with the executable; a
  // Debian package without them could not open its window.
  std::vector<std::string> companions;
  if (t == "deb" || t == "app" || t == "dmg") {
    auto found = companionsOf(exe_path, format, t == "deb" ? "Debian 包" : "应用包", /*required=*/t == "deb");
    if (!found) return Fail(found.error());
    companions = std::move(*found);
  }

  // Removed on every way out of the command, a signal's too.
  Result<package::ScratchPath> work = package::makeScratchDir(SystemTempDir(), "tavik-package-");
  if (!work) return Fail(work.error());

  std::string icon_path;
  if (!*no_icon) {
    const std::string base = (fs::path(work->path()) / "icon-base.png").string();
    if (!icon->empty()) {
      if (auto r = copyFile(*icon, base); !r) return Fail(Errorf("读取图标 %s: %w", *icon, r.error()));
      icon_path = base;
    } else if (auto r = package::renderAppIconPNG(base); !r) {
      PrintLine("⚠️  图标渲染失败（降级为无图标）: %v", {r.error().message()});
    } else if (!*r) {
      PrintLine("⚠️  未找到 rsvg-convert（brew install librsvg 可启用），降级为无图标", {});
    } else {
      icon_path = base;
    }
  }

  std::string bundle_dir;
  if (*bundle) {
    PrintLine("==> 装配随包资产（离线完整版，目标 %s/%s）", {platform, *arch});
    auto printer = [](std::string_view f, std::initializer_list<FmtArg> a) { PrintLine(f, a); };
    auto staged = AssembleBundled(platform, *arch, *cache, work->path(), printer);
    if (!staged) return Fail(Errorf("随包资产装配失败: %w", staged.error()));
    bundle_dir = *staged;
  }

  const std::string output = out->empty() ? defaultPackageOut(t, *arch, *bundle) : *out;
  std::optional<UndoOutput> undo;
  if (t == "deb") undo.emplace(output);
  if (std::string parent = fs::path(output).parent_path().string(); !parent.empty() && parent != ".") {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return Fail(Error("mkdir " + parent + ": " + ec.message(), ec));
  }

  std::optional<package::AppleSigner> signer;
  // Closed before the work folder goes: it may keep state inside it.
  struct SignerClose {
    std::optional<package::AppleSigner>& s;
    ~SignerClose() {
      if (s) s->Close();
    }
  } signer_close{signer};
  if (t == "app" || t == "dmg") {
    auto made = package::newAppleSigner(signerInputs(), env);
    if (!made) return Fail(made.error());
    signer.emplace(std::move(*made));
  }

  if (t == "app") {
    if (auto r = package::buildApp(output, *exe, true, icon_path, &*signer, Version(), companions); !r) return r;
    if (auto r = package::injectBundleResources(output, bundle_dir, *signer); !r) return r;
    PrintLine("✅ 已生成应用包: %s", {output});
    PrintLine("运行: open %q            # 桌面窗口；关窗隐藏常驻，菜单「退出 Tavik」退出", {output});
  } else if (t == "dmg") {
    if (auto r = package::buildDMG(output, *exe, icon_path, work->path(), bundle_dir, *notarize, *signer, Version(), companions); !r)
      return r;
    PrintLine("✅ 已生成镜像: %s", {output});
    PrintLine("安装: 双击挂载后将 Tavik.app 拖入 Applications", {});
  } else if (t == "exe") {
    if (auto r = package::writeOutputFile(output, 0755, package::OutputReplace::kThrough,
                                          [&](const archive::WriteSink& w) { return w(*exe); });
        !r) {
      return r;
    }
    // A pipe or device written in place keeps its own permissions.
    if (struct stat st {}; ::stat(output.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(output.c_str(), 0755);
    PrintLine("✅ 已生成便携程序: %s", {output});
    PrintLine("使用: 双击运行；GUI 版（按 Windows GUI 子系统构建并嵌入应用图标）直接打开桌面窗口，控制台版请在命令行运行 tavik desktop。",
              {});
  } else if (t == "zip") {
    if (auto r = package::buildZipPortable(output, exe_path, *gui_bin, bundle_dir); !r) return r;
    PrintLine("✅ 已生成便携 zip: %s", {output});
    PrintLine("使用: 解压后双击 tavik-gui.exe 直接打开桌面窗口（--bundle 版首次启动自动就位随包组件，无需联网下载）。", {});
  } else if (t == "deb") {
    if (auto r = buildDebArtifact(output, *arch, Version(), *exe, icon_path, work->path(), companions); !r) return r;
    undo->Keep();
    PrintLine("✅ 已生成 Debian 包: %s", {output});
    PrintLine("安装: sudo apt install ./%s   # 桌面菜单出现 Tavik（tavik desktop）", {fs::path(output).filename().string()});
  }
  return {};
}

}  // namespace tavik::app
