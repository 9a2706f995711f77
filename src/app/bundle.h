// Whether the program was started from a macOS app bundle, and which
// command a bare start of the bundle runs. Pure functions of the
// executable's path (captured once at start), so they can be tested on any
// system.
//
//   std::string exe = AbsExecutablePath(argv0_path, cwd_at_start);
//   std::vector<std::string> args = BundleArgs(raw_args, exe, ReadInfoPlist);
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::app {

// The bundle's identifier of the tray-resident form.
inline constexpr std::string_view kDaemonBundleID = "com.tavik.daemon";

// `raw` made absolute: a relative path loses one leading "./" and is
// joined to `cwd`. Empty stays empty (an unknown path).
std::string AbsExecutablePath(std::string_view raw, std::string_view cwd);

// True for ….app/Contents/MacOS/<file>: after cleaning, the parent
// directory is named exactly "MacOS", the next "Contents", and the next
// one's path ends with ".app". An empty path is no bundle.
bool InAppBundle(std::string_view exe);

using FileReader = std::function<Result<std::string>(const std::string& path)>;

// "serve" when the bundle's Info.plist (two directory levels above the
// executable) can be read and contains kDaemonBundleID; "desktop"
// otherwise, also when the path is unknown.
std::string BundleCommand(std::string_view exe, const FileReader& read);

// In a bundle, no arguments or exactly one beginning with "-psn" (the
// process serial number some launchers pass) become the bundle command;
// any other arguments, and every argument list outside a bundle, are kept.
std::vector<std::string> BundleArgs(std::vector<std::string> args, std::string_view exe,
                                    const FileReader& read);

}  // namespace tavik::app
