// MCP access: the gate in front of /mcp, with the access-key check, the
// record of each key's last use and the owner of a new session. The keys'
// endpoints are admin/mcp_auth.h.
//
//   MCPAccess access(settings);
//   transport.session_owner = [&](const http::Request& r) { return access.SessionOwner(r); };
//   http::Handler h = access.Gate(std::move(guarded), std::move(open));
//
// Ownership: borrows the live settings, which must outlive it and the
// handlers it makes; owns the key-use record.
//
// Thread-safe. Locks: the key-use lock is taken under no other lock than
// the settings' ones, and nothing is taken under it.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/mcp/streamable_http.h"
#include "server/core/live_settings.h"

namespace tavik::server {

// The last successful use of each access key since the start, by key id.
// Thread-safe; its lock is taken under the settings' locks, never the
// other way round, and nothing is taken under it.
class MCPKeyUsage {
 public:
  using Time = std::chrono::system_clock::time_point;

  void Record(const std::string& id, Time at);
  void Forget(const std::string& id);
  [[nodiscard]] std::optional<Time> LastUse(const std::string& id) const;

 private:
  mutable std::mutex mu_;  // guards used_
  std::map<std::string, Time> used_;
};

class MCPAccess {
 public:
  explicit MCPAccess(LiveSettings& settings) : settings_(settings) {}
  MCPAccess(const MCPAccess&) = delete;
  MCPAccess& operator=(const MCPAccess&) = delete;

  // The gate: a peer off this machine must present a stored access key
  // whatever the switch; with the switch on, every peer must. Else 401.
  // A request with a valid key goes on to `keyed` when given (the endpoint
  // without its Host check), the others to `next`.
  http::Handler Gate(http::Handler next, http::Handler keyed = nullptr);  // mcpAuth
  // Whose MCP session a new one is, for the per-client session limit: the
  // access key the request presents when it is a stored one, else the peer
  // (mcp::PeerSessionOwner).
  [[nodiscard]] mcp::SessionOwner SessionOwner(const http::Request& r) const;

  // Last successful use of each key since the start; the keys' endpoints
  // show and forget entries.
  [[nodiscard]] MCPKeyUsage& KeyUsage() { return used_; }

 private:
  // True when `presented` is one of `keys` (constant-time per key); records
  // the match's last use.
  bool KeyMatch(const std::vector<config::MCPAPIKey>& keys, std::string_view presented);  // mcpKeyMatch

  LiveSettings& settings_;
  MCPKeyUsage used_;
};

}  // namespace tavik::server
