// Environment variables as a value.
//
// Reading the process environment while another thread calls setenv is a data
// race in C and C++, so the program reads it through Environment::Process(),
// which copies every variable under one process-wide lock, and changes it only
// through SetProcessVariable and FillProcessVariables, which take the same lock.
// Code that decides from the environment takes a `const Environment&`, so tests
// hand in one of their own instead of mutating the process's.
//
//   Environment env = Environment::Process();
//   if (auto v = env.Lookup("TAVIK_VLM_MODEL")) ...   // present, maybe empty
//   std::string_view home = env.Get("HOME");         // unset and empty alike
//
// The lock cannot protect against libraries that call setenv or getenv
// themselves; the program sets variables only during start-up.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavik {

// NAME=value assignments in order.
using EnvAssignments = std::vector<std::pair<std::string, std::string>>;

// A set of variables. Thread-compatible: const calls may overlap.
class Environment {
 public:
  Environment() = default;
  Environment(std::initializer_list<std::pair<std::string_view, std::string_view>> vars);

  // A copy of the process environment taken under the process-wide lock.
  [[nodiscard]] static Environment Process();

  // The value when the variable is present (it may be empty), else nothing.
  [[nodiscard]] std::optional<std::string_view> Lookup(std::string_view name) const;
  // The plain look-up, in which unset and empty are the same: "" for both.
  [[nodiscard]] std::string_view Get(std::string_view name) const;

  void Set(std::string_view name, std::string_view value);

  // Every variable, ordered by name.
  const std::map<std::string, std::string, std::less<>>& Entries() const { return vars_; }

  // Sets each assignment whose variable is unset or empty, in order, skipping
  // those the process environment could not hold either (see
  // SetProcessVariable): the rule of FillProcessVariables, on this copy.
  void Fill(const EnvAssignments& assignments);

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// setenv under the process-wide lock. Fails for a name that is empty or holds
// "=" or NUL, and for a value that holds NUL.
[[nodiscard]] Result<void> SetProcessVariable(std::string_view name, std::string_view value);
// unsetenv under the process-wide lock; a variable that is not set is fine.
// Fails for a name that is empty or holds "=" or NUL.
[[nodiscard]] Result<void> UnsetProcessVariable(std::string_view name);

// Under one hold of the process-wide lock, sets each variable of `vars` that is
// unset or empty in the process environment (earlier entries first; a later
// entry for a name an earlier one filled finds it set). Variables that cannot
// be set are skipped. Returns the environment as it is afterwards.
Environment FillProcessVariables(const EnvAssignments& vars);

}  // namespace tavik
