/*
 * Keeps one autostart entry file per id, which makes the desktop session start this executable at
 * login. ForUser settles the folder and the executable's path; Enable builds the entry text and
 * writes the file, Disable unlinks it, and Enabled parses it back. The object remembers nothing
 * about an item: the file alone says whether it is on.
 */
#include "platform/gui/login_items.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"

namespace tavik::gui {

namespace {

std::string Executable() {
  std::string buf(4096, '\0');
  // readlink adds no terminating zero, so the buffer is cut to the returned count. An empty result
  // is not reported here; Enable refuses to write an entry without a path.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return "";
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string HomeDir(const Environment& env) {
  std::string home(env.Get("HOME"));
  // HOME wins over the account database, which is asked only when the variable is empty.
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

std::string QuoteArg(const std::string& arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  // An empty argument needs quotes too, or it would vanish from the line. 50% becomes 50%% without
  // quotes, since % starts a field code in Exec, while $5 becomes "\$5" and EscapeValue then turns
  // that into "\\$5".
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// The string escapes of a Desktop Entry value.
std::string EscapeValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Result<LoginItems> LoginItems::ForUser(std::string app_name, const Environment& env) {
  std::string config(env.Get("XDG_CONFIG_HOME"));
  if (config.empty()) {
    std::string home = HomeDir(env);
    if (home.empty()) return Fail("无法确定用户目录（HOME 未设置）");
    config = path::Join(home, ".config");
  }
  return LoginItems(std::move(app_name), path::Join(config, "autostart"), Executable());
}

LoginItems::LoginItems(std::string app_name, std::string autostart_dir, std::string executable)
    : app_name_(std::move(app_name)), dir_(std::move(autostart_dir)), executable_(std::move(executable)) {}

std::string LoginItems::EntryPath(const std::string& id) const { return path::Join(dir_, id + ".desktop"); }

std::string LoginItems::ExecValue(const std::string& program, const std::vector<std::string>& args) {
  std::string line = QuoteArg(program);
  for (const std::string& a : args) line += " " + QuoteArg(a);
  return EscapeValue(line);
}

Result<void> LoginItems::Enable(const std::string& id, const std::vector<std::string>& args) const {
  if (executable_.empty()) return Fail("无法确定可执行文件路径");
  if (Result<void> made = MakeDirs(dir_, 0755); !made) return made;
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + EscapeValue(app_name_) +
                      "\nExec=" + ExecValue(executable_, args) +
                      "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return WriteFileAtomic(EntryPath(id), entry, 0644);
}

Result<void> LoginItems::Disable(const std::string& id) const {
  const std::string file = EntryPath(id);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return Fail(Error::FromErrno("remove", file, errno));
  return {};
}

Result<bool> LoginItems::Enabled(const std::string& id) const {
  Result<std::string> text = ReadFile(EntryPath(id));
  if (!text) {
    // A missing entry simply means off; other read errors are passed on, so an unreadable entry is
    // not mistaken for a disabled one.
    if (IsNotExist(text.error())) return false;
    return Fail(text.error());
  }
  bool in_entry = false;
  for (const std::string& raw : strings::Split(*text, "\n")) {
    std::string_view line = strings::TrimSpace(raw);
    if (!line.empty() && line.front() == '[') {
      // Keys count only inside this group, so Hidden=true under another heading, such as a desktop
      // action, does not switch the item off.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (strings::TrimSpace(line.substr(0, eq)) == "Hidden" && strings::TrimSpace(line.substr(eq + 1)) == "true") {
      return false;
    }
  }
  return true;
}

}  // namespace tavik::gui
