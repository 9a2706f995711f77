/*
 * Builds a scratch directory tree and starts a program inside it. Run gives the child the
 * variables from Env() followed by the caller's, waits for the outcome and copies it into a
 * CliRun. Runs on one CliHome share its directories, so files left by one are there for the next.
 */
#include "app/app_test_support.h"

#include <cstdlib>
#include <filesystem>

#include "platform/process/process.h"

namespace tavik::app::testing {

CliHome::CliHome() {
  std::filesystem::create_directories(home());
  std::filesystem::create_directories(config_dir());
  std::filesystem::create_directories(work());
}

EnvList CliHome::Env() const {
  EnvList env = {{"HOME", home()}, {"XDG_CONFIG_HOME", dir_.Join("config")}, {"TMPDIR", std::nullopt}};
  // Nothing of the machine's own settings reaches the program.
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    // The name is the part before '='; pairing it with no value clears it, so TAVIK_X=1 becomes
    // {"TAVIK_X", nullopt}.
    if (kv.starts_with("TAVIK_")) env.emplace_back(std::string(kv.substr(0, kv.find('='))), std::nullopt);
  }
  return env;
}

CliRun CliHome::Run(const std::vector<std::string>& args, const EnvList& extra,
                    std::optional<std::string> stdin_text, std::string program) const {
  process::Command cmd{.program = program, .args = args, .dir = work(), .env = Env()};
  for (const auto& kv : extra) cmd.env.push_back(kv);
  if (stdin_text) {
    cmd.env.emplace_back("TAVIK_TEST_STDIN", *stdin_text);
    // The program arrives as $0 and its arguments as $@, so the shell does not split or expand
    // their text. printf '%s' adds no newline, and the pipeline's status is that of its last
    // command, the program.
    std::vector<std::string> sh = {"-c", "printf '%s' \"$TAVIK_TEST_STDIN\" | \"$0\" \"$@\"", program};
    sh.insert(sh.end(), args.begin(), args.end());
    cmd.program = "/bin/sh";
    cmd.args = std::move(sh);
  }
  process::Outcome o = process::Run(cmd, Context::Background());
  return {.status = o.exit_code, .signal = o.signal, .out = o.stdout_text, .err = o.stderr_text};
}

}  // namespace tavik::app::testing
