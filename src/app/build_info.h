// What the build knows about itself: the version it was configured with
// ("0.1.4" for a release, "dev" for a development build) and the source
// revision and modified state recorded at build time, and the version text
// the process reports, made from both.
//
//   std::printf("tavik %s\n", app::Version().c_str());   // "tavik dev-1a2b3c4-dirty"
//
// Thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tavik::app {

// Key-value build settings as the release tooling names them:
// "vcs.revision" and "vcs.modified" ("true"/"false"), each present only when
// the build could read it.
using BuildSettings = std::map<std::string, std::string, std::less<>>;

// The version the build was configured with.
std::string_view BuiltinVersion();
// This build's recorded settings.
BuildSettings EmbeddedBuildSettings();

// Only a built-in "dev" is extended: with a revision of at least 7
// characters it becomes "dev-" + its first 7, plus "-dirty" when
// "vcs.modified" is exactly "true". Any other text is returned unchanged.
std::string StampVersion(std::string_view builtin, const BuildSettings& settings);

// StampVersion of this build, computed once.
const std::string& Version();

namespace internal {
extern const char* const kVcsRevision;  // "" when unknown
extern const char* const kVcsModified;  // "true", "false" or "" when unknown
}  // namespace internal

}  // namespace tavik::app
