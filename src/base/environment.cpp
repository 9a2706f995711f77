/*
 * Copies the process environment into an ordered map and changes the process's variables under one
 * shared mutex. The mutex is not recursive, so public functions take it once and do their work
 * through the Locked helpers. Filling follows the same rule on the process and on a copy: unset
 * and empty variables may be written, others are kept.
 */
#include "base/environment.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

extern char** environ;

namespace tavik {
namespace {

std::mutex& ProcessMutex() {
  // Built on first use, so it is ready even for callers that run during static initialisation.
  static std::mutex mu;
  return mu;
}

// A NUL would cut the text short at c_str(), and an equals sign in the name would move the split
// between name and value.
bool Settable(std::string_view name, std::string_view value) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

// REQUIRES: ProcessMutex() held.
Environment CopyProcessLocked() {
  Environment env;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    std::string_view entry(*p);
    // Splits at the first equals sign, so A=b=c gives A the value b=c.
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = entry.substr(0, eq);
    // getenv answers with the first entry of a name; so does the copy.
    if (env.Lookup(name)) continue;
    env.Set(name, entry.substr(eq + 1));
  }
  return env;
}

// REQUIRES: ProcessMutex() held.
Result<void> SetLocked(std::string_view name, std::string_view value) {
  if (!Settable(name, value)) {
    return Fail(Error::FromErrno("setenv", std::string(name), EINVAL));
  }
  if (setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return Fail(Error::FromErrno("setenv", std::string(name), errno));
  }
  return {};
}

}  // namespace

Environment::Environment(std::initializer_list<std::pair<std::string_view, std::string_view>> vars) {
  for (const auto& [name, value] : vars) Set(name, value);
}

Environment Environment::Process() {
  std::lock_guard lock(ProcessMutex());
  return CopyProcessLocked();
}

std::optional<std::string_view> Environment::Lookup(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  // The view points into the map: it must not outlive this Environment or a later Set of the same
  // name.
  return std::string_view(it->second);
}

std::string_view Environment::Get(std::string_view name) const {
  return Lookup(name).value_or(std::string_view());
}

void Environment::Set(std::string_view name, std::string_view value) {
  vars_.insert_or_assign(std::string(name), std::string(value));
}

Result<void> SetProcessVariable(std::string_view name, std::string_view value) {
  std::lock_guard lock(ProcessMutex());
  return SetLocked(name, value);
}

Result<void> UnsetProcessVariable(std::string_view name) {
  std::lock_guard lock(ProcessMutex());
  // The empty value passes the check, so only the name is judged.
  if (!Settable(name, "")) return Fail(Error::FromErrno("unsetenv", std::string(name), EINVAL));
  if (unsetenv(std::string(name).c_str()) != 0) {
    return Fail(Error::FromErrno("unsetenv", std::string(name), errno));
  }
  return {};
}

void Environment::Fill(const EnvAssignments& assignments) {
  for (const auto& [name, value] : assignments) {
    // Reads what earlier assignments left, so the first nonempty value for a name wins.
    if (Settable(name, value) && Get(name).empty()) Set(name, value);
  }
}

// Calls SetLocked rather than SetProcessVariable, which would lock the mutex a second time and
// deadlock.
Environment FillProcessVariables(const EnvAssignments& vars) {
  std::lock_guard lock(ProcessMutex());
  for (const auto& [name, value] : vars) {
    if (!Settable(name, value)) continue;
    const char* current = getenv(name.c_str());
    if (current != nullptr && *current != '\0') continue;
    // A variable that cannot be set is left as it was, as the caller asks.
    (void)SetLocked(name, value);
  }
  return CopyProcessLocked();
}

}  // namespace tavik
