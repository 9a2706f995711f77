/*
 * Reports and switches login autostart, with the presence of one property list file as the whole
 * state; nothing is cached. Enabling resolves the running executable, makes the folder and writes
 * the list, and disabling unlinks it. autoStartState and switchAutoStart sit above this and prefer
 * the framework's login items, using the file only when no framework or no such service is there.
 * Both look the framework up anew on each call, so read and write pick their backend by the same
 * test.
 */
#include "desktop/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"

namespace tavik::desktop {

namespace {

Result<std::string> Executable() {
  std::string buf(4096, '\0');
  // readlink writes no terminator, so the returned count alone sets the length of the path.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return Fail(Error::FromErrno("readlink", "/proc/self/exe", errno));
  buf.resize(static_cast<size_t>(n));
  return path::Abs(buf);
}

}  // namespace

std::string escapeXML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so an entity just written is not escaped again, while "&lt;" in the
  // input becomes "&amp;lt;".
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string launchAgentPlist(const std::string& exe) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>Label</key>\n"
         "\t<string>com.tavik.desktop</string>\n"
         "\t<key>ProgramArguments</key>\n"
         "\t<array>\n"
         "\t\t<string>" +
         escapeXML(exe) +
         "</string>\n"
         "\t\t<string>desktop</string>\n"
         "\t</array>\n"
         "\t<key>RunAtLoad</key>\n"
         "\t<true/>\n"
         "\t<key>ProcessType</key>\n"
         "\t<string>Interactive</string>\n"
         "</dict>\n"
         "</plist>\n";
}

Result<std::string> getLaunchAgentPath(const Environment& env) {
  std::string home(env.Get("HOME"));
  if (home.empty()) return Fail("$HOME is not defined");
  return path::Join({home, "Library", "LaunchAgents", kLaunchAgentFile});
}

Result<bool> isAutoStartEnabled(const Environment& env) {
  Result<std::string> file = getLaunchAgentPath(env);
  if (!file) return Fail(file.error());
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0) {
    // A missing file, or a missing folder above it, means off; other stat failures are errors, not
    // "off".
    if (errno == ENOENT) return false;
    return Fail(Error::FromErrno("stat", *file, errno));
  }
  return !S_ISDIR(st.st_mode);
}

Result<void> setAutoStartEnabled(bool enabled, const Environment& env) {
  Result<std::string> file = getLaunchAgentPath(env);
  if (!file) return Fail(file.error());
  if (!enabled) {
    // ENOENT counts as done, so switching off twice succeeds.
    if (::unlink(file->c_str()) != 0 && errno != ENOENT) {
      return Fail(Errorf("移除自启动配置失败: %w", Error::FromErrno("remove", *file, errno)));
    }
    return {};
  }
  // Resolved before the disk is touched: a failure here leaves neither folder nor file behind.
  Result<std::string> exe = Executable();
  if (!exe) return Fail(Errorf("获取可执行文件路径失败: %w", exe.error()));
  if (Result<void> made = MakeDirs(path::Dir(*file), 0755); !made) {
    return Fail(Errorf("创建 LaunchAgents 目录失败: %w", made.error()));
  }
  if (Result<void> wrote = WriteFile(*file, launchAgentPlist(*exe), 0644); !wrote) {
    return Fail(Errorf("写入 LaunchAgent 配置失败: %w", wrote.error()));
  }
  return {};
}

Result<bool> autoStartState(const App& app) {
  if (Framework* fw = app.app.load()) {
    // A null LoginItems falls through to the file as a null framework does.
    if (const gui::LoginItems* items = fw->LoginItems()) return items->Enabled(kLoginItemID);
  }
  return isAutoStartEnabled();
}

Result<void> switchAutoStart(const App& app, bool enabled) {
  if (Framework* fw = app.app.load()) {
    if (const gui::LoginItems* items = fw->LoginItems()) {
      return enabled ? items->Enable(kLoginItemID, {"desktop"}) : items->Disable(kLoginItemID);
    }
  }
  return setAutoStartEnabled(enabled);
}

}  // namespace tavik::desktop
