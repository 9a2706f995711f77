// MCPInstallAPI: the MCP client installer, the known assistant applications
// with where their MCP configuration lies (GET /api/mcp/targets), and the
// merge of one "tavik" server entry into it (POST /api/mcp/install).
//
// Borrows the live settings (their listen address and access keys), which
// must outlive the routes; the environment is read at each request.
// Thread-safe: no state of its own.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/admin/environment_func.h"
#include "server/core/live_settings.h"

namespace tavik::server {

// Where `client`'s MCP configuration lies below `home` for the program on
// `os` ("linux", "darwin", "windows"): the first of its candidates whose
// folder exists, else the candidate that platform's client reads.
[[nodiscard]] Result<std::string> MCPConfigPathFor(std::string_view client, std::string_view home,
                                                   std::string_view os);

class MCPInstallAPI {
 public:
  MCPInstallAPI(const LiveSettings& settings, EnvironmentFunc environment)
      : settings_(settings), environment_(std::move(environment)) {}

  void Targets(http::ResponseWriter& w, http::Request& r);
  void Install(http::ResponseWriter& w, http::Request& r);

 private:
  const LiveSettings& settings_;
  const EnvironmentFunc environment_;
};

}  // namespace tavik::server
