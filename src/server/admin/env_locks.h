// The environment-lock tables: for each engine section, which settings an
// environment variable fixes for the running service. A table maps a
// setting's key in its section of the daemon configuration record to the
// variable that locks it, and holds only the variables present, an empty
// one included. Nothing is cached: each call reads the environment it is
// given, the process's by default, so variables set after start-up count.
//
//   for (auto& [key, var] : ASREnvLocks()) ...              // "model" -> "TAVIK_ASR_MODEL"
//   auto locks = ClipEnvLocks(srv.environment());           // tests: an injected one
//
// The vision-language settings, the similarity threshold and the vector
// engine have no table. Thread-safe.
#pragma once

#include <map>
#include <string>

#include "base/environment.h"

namespace tavik::server {

using EnvLockTable = std::map<std::string, std::string>;

[[nodiscard]] EnvLockTable ASREnvLocks(const Environment& env = Environment::Process());  // asrEnvLocks
[[nodiscard]] EnvLockTable EmbedEnvLocks(const Environment& env = Environment::Process());  // embedEnvLocks
// `level` is locked by "TAVIK_VISUAL_LEVEL", the variable the settings
// loader reads for the visual level.
[[nodiscard]] EnvLockTable ClipEnvLocks(const Environment& env = Environment::Process());  // clipEnvLocks
[[nodiscard]] EnvLockTable DescribeEnvLocks(const Environment& env = Environment::Process());  // describeEnvLocks
[[nodiscard]] EnvLockTable MultimodalEnvLocks(const Environment& env = Environment::Process());  // multimodalEnvLocks

}  // namespace tavik::server
