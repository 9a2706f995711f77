// The MCP access gate in front of /mcp: the access-key check, the key-use
// record and the session owner.
#include "server/mcp/access.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "base/strings.h"
#include "platform/http/status.h"
#include "server/core/peer.h"

namespace tavik::server {

namespace {

constexpr std::string_view kChallenge = "Bearer realm=\"tavik-mcp\"";
constexpr std::string_view kUnauthorized =
    "未授权：MCP 访问校验已开启，请携带有效的访问密钥（Authorization: Bearer 或 X-API-Key 头）";
constexpr std::string_view kRemoteUnauthorized =
    "未授权：从其他机器远程访问 MCP 须携带有效的访问密钥（Authorization: Bearer 或 X-API-Key 头）";

// The key a request presents: "Authorization: Bearer <key>" (scheme in any
// case), else "X-API-Key"; trimmed; empty when none.
std::string MCPRequestKey(const http::Request& r) {  // mcpRequestKey
  std::string_view auth = r.Header("Authorization");
  if (!auth.empty()) {
    size_t space = auth.find(' ');
    if (space != std::string_view::npos && strings::EqualFoldAscii(auth.substr(0, space), "Bearer")) {
      return std::string(strings::TrimSpace(auth.substr(space + 1)));
    }
  }
  return std::string(strings::TrimSpace(r.Header("X-API-Key")));
}

// The stored key equal to `presented` (constant-time per key), or null.
const config::MCPAPIKey* MatchingKey(const std::vector<config::MCPAPIKey>& keys, std::string_view presented) {
  if (presented.empty()) return nullptr;
  for (const config::MCPAPIKey& k : keys) {
    if (ConstantTimeEqual(k.Key, presented)) return &k;
  }
  return nullptr;
}

}  // namespace

void MCPKeyUsage::Record(const std::string& id, Time at) {
  std::lock_guard lock(mu_);
  used_[id] = at;
}

void MCPKeyUsage::Forget(const std::string& id) {
  std::lock_guard lock(mu_);
  used_.erase(id);
}

std::optional<MCPKeyUsage::Time> MCPKeyUsage::LastUse(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = used_.find(id);
  if (it == used_.end()) return std::nullopt;
  return it->second;
}


bool MCPAccess::KeyMatch(const std::vector<config::MCPAPIKey>& keys, std::string_view presented) {
  const config::MCPAPIKey* k = MatchingKey(keys, presented);
  if (k == nullptr) return false;
  used_.Record(k->ID, std::chrono::system_clock::now());
  return true;
}

mcp::SessionOwner MCPAccess::SessionOwner(const http::Request& r) const {
  const config::Config snap = settings_.Snapshot();
  if (const config::MCPAPIKey* k = MatchingKey(snap.MCPAuth.Keys, MCPRequestKey(r))) return {"key " + k->ID};
  return mcp::PeerSessionOwner(r);
}

http::Handler MCPAccess::Gate(http::Handler next, http::Handler keyed) {
  if (!keyed) keyed = next;
  return [this, next = std::move(next), keyed = std::move(keyed)](http::ResponseWriter& w, http::Request& r) {
    const config::Config snap = settings_.Snapshot();
    // Off the machine, the switch does not open the door: anyone on the
    // network could otherwise register folders and write clip files.
    const bool remote = !LoopbackPeer(r.remote_addr());
    if (!snap.MCPAuth.Enabled && !remote) {
      // The Host check guards against pages driven by DNS rebinding, which
      // hold no key; a client that presents one may name the service as it
      // likes. Nothing is recorded with the switch off.
      if (MatchingKey(snap.MCPAuth.Keys, MCPRequestKey(r)) != nullptr) {
        keyed(w, r);
      } else {
        next(w, r);
      }
      return;
    }
    const std::string key = MCPRequestKey(r);
    if (key.empty() || !KeyMatch(snap.MCPAuth.Keys, key)) {
      w.header().Set("WWW-Authenticate", kChallenge);
      http::WriteError(w, remote && !snap.MCPAuth.Enabled ? kRemoteUnauthorized : kUnauthorized,
                       http::kStatusUnauthorized);
      return;
    }
    keyed(w, r);
  };
}

}  // namespace tavik::server
