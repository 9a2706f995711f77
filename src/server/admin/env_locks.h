// The environment-lock tables: for each engine section, which settings an
// environment variable fixes for the running service. A table maps a
// setting's key in its section of the daemon configuration record to the
// variable that locks it, and holds only the variables present, an empty
// one included. Nothing is cached: each call reads the environment it is
// given, the process's by default, so variables set after start-up count.
//
//   for (auto& [key, var] : asrEnvLocks()) ...              // "model" -> "TAVIK_ASR_MODEL"
//   auto locks = clipEnvLocks(srv.environment());           // tests: an injected one
//
// The vision-language settings, the similarity threshold and the vector
// engine have no table. Thread-safe.
#pragma once

#include <map>
#include <string>

#include "base/environment.h"

namespace tavik::server {

using envLockTable = std::map<std::string, std::string>;

[[nodiscard]] envLockTable asrEnvLocks(const Environment& env = Environment::Process());
[[nodiscard]] envLockTable embedEnvLocks(const Environment& env = Environment::Process());
// `level` is locked by "TAVIK_VISUAL_LEVEL", the variable the settings
// loader reads for the visual level.
[[nodiscard]] envLockTable clipEnvLocks(const Environment& env = Environment::Process());
[[nodiscard]] envLockTable describeEnvLocks(const Environment& env = Environment::Process());
[[nodiscard]] envLockTable multimodalEnvLocks(const Environment& env = Environment::Process());

}  // namespace tavik::server
