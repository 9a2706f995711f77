// Command dispatch of the `tavik` executable.
#pragma once

#include <string>
#include <vector>

namespace tavik::app {

// Runs the command named by args[0]; returns the process exit status.
// No command, or an unknown one, prints the usage on standard output and
// returns 2.
int Dispatch(const std::vector<std::string>& args);

// The usage text.
const char* UsageText();

}  // namespace tavik::app
