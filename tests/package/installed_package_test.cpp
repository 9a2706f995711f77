// The Debian package of the program as it was built: `tavik package --target
// deb`, unpacked with dpkg-deb into a scratch root, judged by lintian, its
// ELF files checked against what they link, and the installed program run
// from that root: `version`, `doctor` and `desktop` up to its window. Runs
// under tests/gui/run-headless.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/environment.h"
#include "base/file.h"
#include "base/strings.h"
#include "platform/process/process.h"
#include "tests/support/process_state.h"
#include "tests/support/programs.h"
#include "tests/support/time_limits.h"

extern char** environ;

namespace tavik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

bool Headless() { return !Environment::Process().Get("TAVIK_HEADLESS").empty(); }

process::Outcome Exec(const std::string& program, std::vector<std::string> args, Env env = {},
                     std::chrono::seconds limit = 300s) {
  return process::Run({.program = program, .args = std::move(args), .env = std::move(env)},
                      Context::Background().WithTimeout(testsupport::Limit(limit)));
}

template <typename Pred>
bool Eventually(Pred pred, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + testsupport::Limit(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

bool IsELF(const std::string& file) { return testsupport::ReadAll(file).starts_with("\x7f" "ELF"); }

// The Debian package owning a library file ("libfmt9" for
// /lib/x86_64-linux-gnu/libfmt.so.9), empty when none does.
std::string OwnerOf(const std::string& lib) {
  for (const std::string& p : {lib, fs::weakly_canonical(lib).string()}) {
    process::Outcome out = Exec("dpkg", {"-S", p});
    if (!out.ok()) continue;
    std::string first(out.stdout_text.substr(0, out.stdout_text.find(':')));
    return std::string(strings::TrimSpace(first));
  }
  return "";
}

class InstalledPackageTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!Headless()) GTEST_SKIP() << "needs tests/gui/run-headless";
    for (const char* program : {"dpkg-deb", "lintian", "readelf", "ldd", "xdotool"}) {
      Result<std::string> found = testsupport::RequireProgram(program);
      ASSERT_TRUE(found) << found.error().message();
    }
    for (const char* d : {"home", "tmp", "root"}) ASSERT_TRUE(MakeDirs(dir_.Join(d)).has_value());
  }

  // The scratch machine's view: its own home, nothing on the library path.
  // Downloads meet a closed proxy port.
  Env Machine() {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
    return {{"HOME", dir_.Join("home")},
            {"HTTP_PROXY", proxy},
            {"HTTPS_PROXY", proxy},
            {"http_proxy", proxy},
            {"https_proxy", proxy},
            {"NO_PROXY", ""},
            {"no_proxy", ""},
            {"TMPDIR", dir_.Join("tmp")},
            {"XDG_CONFIG_HOME", dir_.Join("home/.config")},
            {"XDG_DATA_HOME", dir_.Join("home/.local/share")},
            {"XDG_RUNTIME_DIR", std::nullopt},
            {"LD_LIBRARY_PATH", std::nullopt},
            {"TAVIK_CONFIG", std::nullopt},
            {"TAVIK_ADDR", std::nullopt},
            // WebKit's threads trip the leak checker's stop-the-world.
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }

  // `tavik desktop` from the root in the background, its output in `log`.
  pid_t SpawnDesktop(const std::string& exe, const std::string& port, const std::string& log) {
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
    for (auto& [k, v] : Machine()) {
      std::erase_if(envs, [&](const std::string& s) { return s.starts_with(k + "="); });
      if (v) envs.push_back(k + "=" + *v);
    }
    std::vector<char*> envp;
    for (std::string& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = {exe, "desktop", "--addr", "127.0.0.1:" + port};
    std::vector<char*> argv;
    for (std::string& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  testsupport::TempDir dir_;
};

TEST_F(InstalledPackageTest, TheUnpackedPackageRunsAndDeclaresWhatItLinks) {
  const std::string deb = dir_.Join("tavik.deb"), root = dir_.Join("root");
  Env env = Machine();
  process::Outcome made = Exec(TAVIK_EXE, {"package", "--target", "deb", "--out", deb}, env, 1500s);
  ASSERT_TRUE(made.ok()) << made.stdout_text << made.stderr_text;
  EXPECT_THAT(made.stdout_text, Not(HasSubstr("未找到"))) << made.stdout_text;
  ASSERT_TRUE(Exec("dpkg-deb", {"-x", deb, root}).ok());

  // Every file the executable loads, where an installed program looks.
  const std::string exe = root + "/usr/local/bin/tavik";
  const std::vector<std::string> elves = {exe, root + "/usr/local/lib/tavik/libtavik-gui.so",
                                          root + "/usr/local/lib/tavik/vec0.so"};
  for (const std::string& f : elves) ASSERT_TRUE(IsELF(f)) << f;

  // Stripped: no symbol table, and smaller than the build's own copy.
  for (const std::string& f : elves) {
    process::Outcome sections = Exec("readelf", {"-S", "--wide", f});
    ASSERT_TRUE(sections.ok()) << f;
    EXPECT_THAT(sections.stdout_text, Not(HasSubstr(" .symtab "))) << f;
    EXPECT_THAT(sections.stdout_text, Not(HasSubstr(" .debug_info "))) << f;
  }
  EXPECT_LT(fs::file_size(exe), fs::file_size(TAVIK_EXE));

  // Depends names the package of every library each file links directly,
  // each found on this machine without a library path.
  // Read without dpkg-deb's checks: a development build's version text is
  // no Debian version.
  process::Outcome control =
      Exec("sh", {"-c", "ar p \"$1\" control.tar.gz | tar xzO control | sed -n 's/^Depends: //p'", "sh", deb});
  ASSERT_TRUE(control.ok()) << control.stderr_text;
  const std::string depends(strings::TrimSpace(control.stdout_text));
  EXPECT_TRUE(depends.starts_with("ffmpeg, libgtk-3-0")) << depends;
  EXPECT_THAT(depends, HasSubstr("libwebkit2gtk-4.1-0"));
  // What no library names: the panel's fonts and the player's plugins.
  for (const char* p : {"fonts-noto-cjk", "fonts-noto-color-emoji", "gstreamer1.0-libav", "gstreamer1.0-plugins-good"}) {
    EXPECT_THAT(depends, HasSubstr(std::string(", ") + p + ", ")) << depends;
  }
  std::set<std::string> declared;
  for (std::string_view e : strings::Split(depends, ",")) {
    e = strings::TrimSpace(e);
    declared.insert(std::string(e.substr(0, e.find_first_of(" (|"))));
  }
  for (const std::string& f : elves) {
    process::Outcome ldd = Exec("ldd", {f}, {{"LD_LIBRARY_PATH", std::nullopt}});
    ASSERT_TRUE(ldd.ok()) << f << ldd.stderr_text;
    EXPECT_THAT(ldd.stdout_text, Not(HasSubstr("not found"))) << f;
    std::map<std::string, std::string> resolved;  // soname -> file
    for (std::string_view line : strings::Split(ldd.stdout_text, "\n")) {
      std::vector<std::string> w = strings::Fields(line);
      if (w.size() >= 3 && w[1] == "=>") resolved[std::string(w[0])] = std::string(w[2]);
    }
    process::Outcome dyn = Exec("readelf", {"-d", "--wide", f});
    ASSERT_TRUE(dyn.ok()) << f;
    for (std::string_view line : strings::Split(dyn.stdout_text, "\n")) {
      if (line.find("(NEEDED)") == std::string_view::npos) continue;
      const size_t open = line.find('['), close = line.find(']');
      ASSERT_NE(close, std::string_view::npos) << line;
      const std::string soname(line.substr(open + 1, close - open - 1));
      ASSERT_TRUE(resolved.contains(soname)) << f << " links " << soname;
      const std::string owner = OwnerOf(resolved[soname]);
      ASSERT_FALSE(owner.empty()) << resolved[soname];
      EXPECT_TRUE(declared.contains(owner)) << f << " links " << soname << " from " << owner
                                            << ", Depends: " << depends;
    }
  }

  // lintian: nothing missing from the dependencies, nothing unstripped,
  // and, for an optimised build, the hardening in place. Info tags shown
  // too: bindnow and fortify are reported only at that level.
  process::Outcome lint = Exec("lintian", {"--display-info", "--tag-display-limit", "0", deb}, {}, 600s);
  std::set<std::string> refused = {"missing-depends-line", "missing-dependency-on-libc", "missing-dependency-on-libstdc++",
                                   "unstripped-binary-or-object", "binary-has-unneeded-section",
                                   "shared-library-lacks-prerequisites", "undeclared-elf-prerequisites"};
  if (TAVIK_HARDENED) refused.insert({"hardening-no-relro", "hardening-no-fortify-functions", "hardening-no-bindnow",
                                      "hardening-no-pie"});
  int tags = 0;
  for (std::string_view line : strings::Split(lint.stdout_text, "\n")) {
    std::vector<std::string> w = strings::Fields(line);
    if (w.size() < 3 || line.starts_with("N:")) continue;
    ++tags;
    EXPECT_FALSE(refused.contains(std::string(w[2]))) << line;
  }
  EXPECT_GT(tags, 0) << lint.stdout_text << lint.stderr_text;  // lintian did look at it

  // The installed program, from the root.
  process::Outcome version = Exec(exe, {"version"}, env);
  EXPECT_TRUE(version.ok()) << version.stdout_text << version.stderr_text;
  EXPECT_THAT(version.stdout_text, HasSubstr("tavik"));
  process::Outcome doctor = Exec(exe, {"doctor"}, env, 600s);
  EXPECT_NE(doctor.exit_code, 127) << doctor.stderr_text;
  EXPECT_EQ(doctor.signal, 0) << doctor.stderr_text;
  EXPECT_FALSE(doctor.stdout_text.empty()) << doctor.stderr_text;

  const std::string port = std::to_string(testsupport::FreeLoopbackPort());
  const std::string log = dir_.Join("desktop.log");
  pid_t pid = SpawnDesktop(exe, port, log);
  ASSERT_GT(pid, 0);
  auto visible = [&] { return Exec("xdotool", {"search", "--onlyvisible", "--name", "^Tavik$"}, {}, 30s).ok(); };
  EXPECT_TRUE(Eventually(visible, 180s)) << ReadFile(log).value_or("");
  ::kill(pid, SIGTERM);
  int status = 0;
  bool ended = Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 120s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  const std::string text = ReadFile(log).value_or("");
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_THAT(text, Not(HasSubstr("加载图形界面模块")));
}

}  // namespace
}  // namespace tavik
