// The endpoints that switch the MCP access gate and manage its access keys,
// and the record of their last use.
#include "server/admin/mcp_auth.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "daemoncfg/config.h"
#include "httpx/httpx.h"
#include "platform/http/status.h"

namespace tavik::server {

namespace {

constexpr std::string_view kKeyPrefix = "sk-tavik-";
// Checked before a key is added: with 19 stored one more is accepted, with 20 the request is
// refused.
constexpr size_t kMaxMCPKeys = 20;
constexpr std::string_view kMethodNotAllowed = "method not allowed";

// One key as the replies show it: the stored fields plus the last use, which comes from the usage
// record and not from the settings.
struct McpAuthKeyView {  // mcpAuthKeyView
  std::string ID;
  std::string Name;
  std::string Key;
  std::string CreatedAt;
  std::string LastUsed;
};
BOOST_DESCRIBE_STRUCT(McpAuthKeyView, (), (ID, Name, Key, CreatedAt, LastUsed))
inline json::FieldTable JsonFields(const McpAuthKeyView*) {
  // The members are capitalised, so each is given its JSON name here. An empty last_used is left
  // out, which is how a key with no recorded use appears.
  return {{"ID", {.name = "id"}},
          {"Name", {.name = "name"}},
          {"Key", {.name = "key"}},
          {"CreatedAt", {.name = "created_at"}},
          {"LastUsed", {.name = "last_used", .omit_empty = true}}};
}

struct McpAuthReply {
  bool enabled = false;
  std::vector<McpAuthKeyView> keys;
};
BOOST_DESCRIBE_STRUCT(McpAuthReply, (), (enabled, keys))

struct McpAuthDeleteReply {
  bool enabled = false;
  std::vector<McpAuthKeyView> keys;
  // Tells the client that the gate was switched off by this deletion and had not been off already.
  bool auto_disabled = false;
};
BOOST_DESCRIBE_STRUCT(McpAuthDeleteReply, (), (enabled, keys, auto_disabled))

struct McpAuthPut {
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(McpAuthPut, (), (enabled))

struct McpKeyCreate {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(McpKeyCreate, (), (name))

// "sk-tavik-" and 32 random bytes in URL-safe Base64 without padding; the id
// is 4 more random bytes in hex. The system's source aborts rather than
// fails, so no error comes back.
config::MCPAPIKey NewMCPAPIKey(std::string name) {  // newMCPAPIKey
  // 32 bytes become 43 Base64 characters without padding, so with the 9 characters of the prefix a
  // key is 52 long. The id is 8 hex digits.
  std::string secret(32, '\0');
  RandomBytes(secret.data(), secret.size());
  config::MCPAPIKey k;
  k.ID = RandomHex(4);
  k.Name = std::move(name);
  k.Key = std::string(kKeyPrefix) + base64::RawURL.Encode(secret);
  k.CreatedAt = FormatRFC3339Local(std::chrono::system_clock::now());
  return k;
}

// The views of `keys` with their last use, in list order.
std::vector<McpAuthKeyView> KeyViews(const std::vector<config::MCPAPIKey>& keys, const MCPKeyUsage& used) {
  std::vector<McpAuthKeyView> out;
  out.reserve(keys.size());
  for (const config::MCPAPIKey& k : keys) {
    McpAuthKeyView v{k.ID, k.Name, k.Key, k.CreatedAt, ""};
    if (std::optional<MCPKeyUsage::Time> at = used.LastUse(k.ID)) v.LastUsed = FormatRFC3339Local(*at);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

// Reads the gate's state with GET and switches it with PUT. Together with KeyDelete it keeps one
// rule: these endpoints do not leave the gate on with an empty key list.
void MCPAuthAPI::Auth(http::ResponseWriter& w, http::Request& r) {
  if (r.method() == "GET") {
    const config::Config snap = settings_.Snapshot();
    httpx::WriteJSON(w, McpAuthReply{snap.MCPAuth.Enabled, KeyViews(snap.MCPAuth.Keys, used_)});
    return;
  }
  if (r.method() != "PUT") {
    http::WriteError(w, kMethodNotAllowed, http::kStatusMethodNotAllowed);
    return;
  }
  McpAuthPut req;
  if (!httpx::ReadJSON(w, r, req)) return;
  // Snapshot, check, save and reply all run inside one Edit call. The snapshot is taken inside it,
  // so the decision does not rest on settings read before the edit began.
  settings_.Edit([&] {
    const config::Config snap = settings_.Snapshot();
    if (req.enabled && snap.MCPAuth.Keys.empty()) {
      http::WriteError(w, "还没有任何 API Key，请先创建一把再开启校验", http::kStatusBadRequest);
      return;
    }
    // Asking for the state already in force saves nothing and still answers with the current keys.
    if (req.enabled != snap.MCPAuth.Enabled) {
      config::MCPAuth next = snap.MCPAuth;
      next.Enabled = req.enabled;
      // The saved record holds the flag together with the existing keys, while the live settings
      // change only in the flag.
      if (Result<void> saved = settings_.SaveThenApply([&] { return Persist(next); },
                                                       [&](config::Config& c) { c.MCPAuth.Enabled = req.enabled; });
          !saved) {
        http::WriteError(w, saved.error().message(), http::kStatusInternalServerError);
        return;
      }
    }
    httpx::WriteJSON(w, McpAuthReply{req.enabled, KeyViews(snap.MCPAuth.Keys, used_)});
  });
}

// Creates a key and answers with the whole list, the new key last. Adding one leaves the gate as
// it was; switching it on is a separate PUT to Auth.
void MCPAuthAPI::Keys(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "POST") {
    http::WriteError(w, kMethodNotAllowed, http::kStatusMethodNotAllowed);
    return;
  }
  McpKeyCreate req;
  if (!httpx::ReadJSON(w, r, req)) return;
  // Trimmed before the check, so a name of blanks is refused and the stored name has no blanks
  // around it.
  const std::string name(strings::TrimSpace(req.name));
  if (name.empty()) {
    http::WriteError(w, "name 不能为空（给这把密钥标注用途，方便日后更换）", http::kStatusBadRequest);
    return;
  }
  settings_.Edit([&] {
    const config::Config snap = settings_.Snapshot();
    if (snap.MCPAuth.Keys.size() >= kMaxMCPKeys) {
      http::WriteError(w, Sprintf("访问密钥最多 %d 把，请先删除不再使用的", static_cast<int>(kMaxMCPKeys)),
                       http::kStatusBadRequest);
      return;
    }
    config::MCPAuth next = snap.MCPAuth;
    next.Keys = snap.MCPAuth.Keys;
    next.Keys.push_back(NewMCPAPIKey(name));
    // The key is generated once, into `next`, so the saved record, the live settings and the reply
    // all carry the same one. If saving fails, the client gets the error and no key.
    if (Result<void> saved = settings_.SaveThenApply([&] { return Persist(next); },
                                                     [&](config::Config& c) { c.MCPAuth.Keys = next.Keys; });
        !saved) {
      http::WriteError(w, saved.error().message(), http::kStatusInternalServerError);
      return;
    }
    httpx::WriteJSON(w, McpAuthReply{next.Enabled, KeyViews(next.Keys, used_)});
  });
}

// Removes the key named by the path's id. It builds the remaining list first and replaces the
// stored one only if that list has become shorter.
void MCPAuthAPI::KeyDelete(http::ResponseWriter& w, http::Request& r) {
  const std::string id(r.PathValue("id"));
  settings_.Edit([&] {
    const config::Config snap = settings_.Snapshot();
    config::MCPAuth next;
    next.Enabled = snap.MCPAuth.Enabled;
    for (const config::MCPAPIKey& k : snap.MCPAuth.Keys) {
      if (k.ID != id) next.Keys.push_back(k);
    }
    // Equal sizes mean that no id matched, so a second deletion of the same key answers 404 and
    // saves nothing.
    if (next.Keys.size() == snap.MCPAuth.Keys.size()) {
      http::WriteError(w, "API Key 不存在或已删除", http::kStatusNotFound);
      return;
    }
    bool auto_disabled = false;
    // Deleting the last key while the gate is on switches it off in the same save. With one key
    // and the gate on, the reply has enabled false, no keys and auto_disabled true; with the gate
    // already off, auto_disabled stays false.
    if (next.Keys.empty() && next.Enabled) {
      next.Enabled = false;
      auto_disabled = true;
    }
    if (Result<void> saved = settings_.SaveThenApply([&] { return Persist(next); },
                                                     [&](config::Config& c) {
                                                       c.MCPAuth.Enabled = next.Enabled;
                                                       c.MCPAuth.Keys = next.Keys;
                                                     });
        !saved) {
      http::WriteError(w, saved.error().message(), http::kStatusInternalServerError);
      return;
    }
    // Done only after the save has succeeded, so a key whose deletion failed keeps its last use.
    used_.Forget(id);
    httpx::WriteJSON(w, McpAuthDeleteReply{next.Enabled, KeyViews(next.Keys, used_), auto_disabled});
  });
}

// Hands the saver a record in which only the MCPAuth part is filled in; the other fields keep
// their defaults and are not the current settings.
Result<void> MCPAuthAPI::Persist(const config::MCPAuth& value) {
  // With no saver set this counts as success, so a change can still be applied to the live
  // settings without being stored.
  if (!settings_.Savers().mcp_auth) return {};
  daemoncfg::Config record;
  record.MCPAuth = value;
  return settings_.Savers().mcp_auth(record);
}

}  // namespace tavik::server
