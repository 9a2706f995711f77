// Test-only: the executable run in a scratch HOME and XDG_CONFIG_HOME, with
// a working directory of its own and none of the test machine's TAVIK_*
// settings.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/programs.h"

namespace tavik::app::testing {

struct CliRun {
  int status = -1;  // exit status; -1 when a signal ended it
  int signal = 0;
  std::string out;
  std::string err;
};

using EnvList = std::vector<std::pair<std::string, std::optional<std::string>>>;

class CliHome {
 public:
  CliHome();
  std::string home() const { return dir_.Join("home"); }
  std::string config_dir() const { return dir_.Join("config") + "/tavik"; }
  std::string daemon_toml() const { return config_dir() + "/daemon.toml"; }
  std::string work() const { return dir_.Join("work"); }
  const testsupport::TempDir& dir() const { return dir_; }

  // Runs `program` (the tavik executable by default) with `args`; `stdin_text`
  // is piped in when given, else standard input is /dev/null.
  CliRun Run(const std::vector<std::string>& args, const EnvList& extra = {},
             std::optional<std::string> stdin_text = std::nullopt, std::string program = TAVIK_EXE) const;

  // The variables Run sets and clears, for in-process runs.
  EnvList Env() const;

 private:
  testsupport::TempDir dir_;
};

}  // namespace tavik::app::testing
