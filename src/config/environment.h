// The environment snapshot lives in base so that platform layers (processes,
// HTTP proxies, logging) read the environment under the same lock.
#pragma once

#include "base/environment.h"

namespace tavik::config {

using tavik::EnvAssignments;
using tavik::Environment;
using tavik::FillProcessVariables;
using tavik::SetProcessVariable;

}  // namespace tavik::config
