// The program version the service announces over MCP and reports in the
// admin overview and the update status.
#pragma once

#include <string>

namespace tavik::server {

// "dev" until the command line sets the program's own version, right after
// logging is set up and before the Server is built; only read after that.
inline std::string serverVersion = "dev";

}  // namespace tavik::server
