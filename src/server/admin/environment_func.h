// The environment an admin endpoint judges locks and home directories by,
// read at each request: the process's, or the one a test set on the admin site.
#pragma once

#include <functional>

#include "base/environment.h"

namespace tavik::server {

using EnvironmentFunc = std::function<Environment()>;

}  // namespace tavik::server
