/*
 * Decides from the executable's path whether it sits in an app bundle, and which command replaces
 * an empty argument list there. BundleArgs asks InAppBundle first and calls BundleCommand, and
 * with it the file reader, only when a command has to be chosen.
 */
#include "app/bundle.h"

#include "base/path.h"

namespace tavik::app {

std::string AbsExecutablePath(std::string_view raw, std::string_view cwd) {
  if (raw.empty()) return "";
  if (path::IsAbs(raw)) return std::string(raw);
  if (raw.starts_with("./")) raw.remove_prefix(2);
  return path::Join(cwd, raw);
}

bool InAppBundle(std::string_view exe) {
  if (exe.empty()) return false;
  std::string macos = path::Dir(path::Clean(exe));
  if (path::Base(macos) != "MacOS") return false;
  std::string contents = path::Dir(macos);
  if (path::Base(contents) != "Contents") return false;
  return path::Dir(contents).ends_with(".app");
}

std::string BundleCommand(std::string_view exe, const FileReader& read) {
  if (exe.empty()) return "desktop";
  // For /A.app/Contents/MacOS/tavik the two Dir calls give /A.app/Contents, so
  // /A.app/Contents/Info.plist is read.
  std::string plist = path::Join(path::Dir(path::Dir(path::Clean(exe))), "Info.plist");
  Result<std::string> text = read(plist);
  // A plain substring search, not a plist parse: the identifier counts wherever it stands in the
  // text.
  if (text && text->find(kDaemonBundleID) != std::string::npos) return "serve";
  return "desktop";
}

std::vector<std::string> BundleArgs(std::vector<std::string> args, std::string_view exe,
                                    const FileReader& read) {
  if (!InAppBundle(exe)) return args;
  if (args.empty() || (args.size() == 1 && args[0].starts_with("-psn"))) {
    return {BundleCommand(exe, read)};
  }
  return args;
}

}  // namespace tavik::app
