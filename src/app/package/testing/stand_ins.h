// Test-only: stand-ins for the macOS programs, on a PATH of their own. Each
// stand-in appends its name and arguments to one shared log (so tests see
// the order across programs) and then runs a shell body of the test's.
//
//   StandIns tools;                                  // PATH = its folder, then /usr/bin:/bin
//   tools.Add("codesign", "exit 0");
//   ... code under test ...
//   EXPECT_THAT(tools.Calls(), ElementsAre(Call{"codesign", "--force", ...}));
//
// The log holds one line per run: the name and each argument, tab separated.
// One thread at a time; PATH is restored when the object goes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process_state.h"
#include "tests/support/programs.h"

namespace tavik::package::fakes {

using Call = std::vector<std::string>;  // program name, then its arguments

class StandIns {
 public:
  StandIns();
  ~StandIns();
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  // Writes the program `name`; `body` is shell run after the logging, with
  // the arguments in "$@" and $STATE naming a scratch folder.
  void Add(std::string_view name, std::string_view body);
  void Remove(std::string_view name);
  // PATH holds only the stand-ins: the system's programs (rsvg-convert,
  // git) are not found by name. Bodies then call programs by full path.
  void HideSystemPrograms();
  // Every run so far, in order.
  std::vector<Call> Calls() const;
  // The runs of one program.
  std::vector<Call> CallsOf(std::string_view name) const;
  void ClearCalls();
  // A scratch folder the stand-ins may keep state in ($STATE).
  const std::string& state() const { return state_; }
  const std::string& bin() const { return bin_; }

 private:
  testsupport::TempDir dir_;
  std::string bin_;
  std::string state_;
  std::string log_;
  testsupport::ScopedEnv path_;  // PATH as it was comes back when the object goes
};

}  // namespace tavik::package::fakes
