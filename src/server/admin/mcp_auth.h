// MCPAuthAPI, the endpoints that switch the MCP access gate
// (server/mcp/access.h) and manage its keys (/api/mcpauth, /api/mcpauth/keys,
// DELETE /api/mcpauth/keys/{id}).
#pragma once

#include <string>

#include "base/error.h"
#include "config/settings.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/core/live_settings.h"
#include "server/mcp/access.h"

namespace tavik::server {

// GET and PUT /api/mcpauth read and set the switch (on only with a key),
// POST /api/mcpauth/keys makes a key, DELETE /api/mcpauth/keys/{id} removes
// one (the last one's removal switches the gate off). Each change is saved
// through the MCP access saver before it goes live, under the settings' edit
// lock. Borrows the live settings and the key-use record, which must outlive
// the routes. Thread-safe.
class MCPAuthAPI {
 public:
  MCPAuthAPI(LiveSettings& settings, MCPKeyUsage& used) : settings_(settings), used_(used) {}

  void Auth(http::ResponseWriter& w, http::Request& r);
  void Keys(http::ResponseWriter& w, http::Request& r);
  void KeyDelete(http::ResponseWriter& w, http::Request& r);

 private:
  // Hands the MCP access section alone to the saver; no saver, no error.
  [[nodiscard]] Result<void> Persist(const config::MCPAuth& value);

  LiveSettings& settings_;
  MCPKeyUsage& used_;
};

}  // namespace tavik::server
