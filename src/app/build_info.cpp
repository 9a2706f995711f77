/*
 * Turns the recorded version and revision strings into the version text the process reports.
 * Version() passes BuiltinVersion() and EmbeddedBuildSettings() to StampVersion, which depends on
 * its parameters alone and so can be tested with made-up settings.
 */
#include "app/build_info.h"

#include "app/version.h"

namespace tavik::app {

std::string_view BuiltinVersion() { return kVersion; }

BuildSettings EmbeddedBuildSettings() {
  BuildSettings s;
  // An unknown value leaves its key out, so lookups see a missing entry instead of an empty one.
  if (*internal::kVcsRevision) s["vcs.revision"] = internal::kVcsRevision;
  if (*internal::kVcsModified) s["vcs.modified"] = internal::kVcsModified;
  return s;
}

std::string StampVersion(std::string_view builtin, const BuildSettings& settings) {
  if (builtin != "dev") return std::string(builtin);
  auto rev = settings.find("vcs.revision");
  if (rev == settings.end() || rev->second.size() < 7) return std::string(builtin);
  std::string out = "dev-" + rev->second.substr(0, 7);
  if (auto mod = settings.find("vcs.modified"); mod != settings.end() && mod->second == "true") {
    out += "-dirty";
  }
  return out;
}

const std::string& Version() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const std::string version = StampVersion(BuiltinVersion(), EmbeddedBuildSettings());
  return version;
}

}  // namespace tavik::app
