// Where the files the executable loads at run time live: the GUI module
// (libtavik-gui.so) and the sqlite-vec extension (vec0.so). In the build tree
// and in an app bundle they sit beside the executable; an installed program
// (<prefix>/bin/tavik) finds them in its private library directory
// <prefix>/lib/tavik, which keeps them off the system's library path.
//
//   std::string so = CompanionFile("vec0.so");
#pragma once

#include <string>
#include <string_view>

namespace tavik {

// Relative to the installation prefix.
inline constexpr char kPrivateLibDir[] = "lib/tavik";

// The files every package carries beside the executable.
inline constexpr std::string_view kCompanionFiles[] = {"libtavik-gui.so", "vec0.so"};

// The directory of the running executable, symbolic links resolved.
std::string ExecutableDir();

// `name` beside an executable in `exe_dir` when it is there, else in the
// private library directory of the prefix above `exe_dir` when it is there;
// the path beside the executable when neither exists.
std::string CompanionFileIn(std::string_view exe_dir, std::string_view name);

// CompanionFileIn for the running executable.
std::string CompanionFile(std::string_view name);

}  // namespace tavik
