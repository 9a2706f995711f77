/*
 * Fakes command-line programs with small shell scripts in a temporary folder that comes first on
 * PATH. Each script writes its log line before it runs the test's body, and the readers parse the
 * whole log afresh on each call, so they also see runs made since the last look.
 */
#include "app/package/testing/stand_ins.h"

#include <cstdlib>
#include <filesystem>

#include "base/environment.h"
#include "base/file.h"
#include "base/strings.h"

namespace tavik::package::fakes {

StandIns::StandIns()
    : bin_(dir_.Join("bin")),
      state_(dir_.Join("state")),
      log_(dir_.Join("calls.log")),
      path_("PATH", bin_ + ":/usr/bin:/bin") {
  (void)MakeDirs(bin_);
  (void)MakeDirs(state_);
  (void)WriteFile(log_, "");
}

StandIns::~StandIns() = default;

void StandIns::Add(std::string_view name, std::string_view body) {
  std::string script = "#!/bin/sh\n";
  script += "STATE='" + state_ + "'\n";
  // Logged ahead of the body, so a run is recorded even when the body exits at once. For a program
  // git run with add and x, the line is git, tab, add, tab, x.
  script += "{ printf '%s' '" + std::string(name) + "'; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\n'; } >> '" +
            log_ + "'\n";
  script += body;
  script += "\n";
  (void)WriteFile(bin_ + "/" + std::string(name), script, 0755);
}

void StandIns::HideSystemPrograms() { (void)SetProcessVariable("PATH", bin_); }

void StandIns::Remove(std::string_view name) {
  std::error_code ec;
  std::filesystem::remove(bin_ + "/" + std::string(name), ec);
}

std::vector<Call> StandIns::Calls() const {
  std::vector<Call> calls;
  auto text = ReadFile(log_);
  if (!text) return calls;
  for (const std::string& line : strings::Split(*text, "\n")) {
    if (!line.empty()) calls.push_back(strings::Split(line, "\t"));
  }
  return calls;
}

std::vector<Call> StandIns::CallsOf(std::string_view name) const {
  std::vector<Call> out;
  for (Call& c : Calls()) {
    if (c[0] == name) out.push_back(std::move(c));
  }
  return out;
}

void StandIns::ClearCalls() { (void)WriteFile(log_, ""); }

}  // namespace tavik::package::fakes
