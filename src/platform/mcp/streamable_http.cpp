#include "platform/mcp/streamable_http.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/hash.h"
#include "base/strings.h"
#include "platform/http/headers.h"
#include "platform/http/request.h"
#include "platform/http/url.h"

namespace tavik::mcp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";
constexpr size_t kSessionIdBytes = 16;
// A session without a request for this long is taken as left behind when a
// full table must make room.
constexpr Duration kRecentUse = std::chrono::minutes(1);

// A call in progress: found by its request id when the client cancels it.
struct Call {
  std::string key;
  CancelSource source;
};

// Calls to cancel once the transport's mutex is released, since a stop
// callback runs whatever code the call registered. Declared before the
// lock, so that it runs after the unlock.
struct Cancels {
  std::vector<CancelSource> sources;
  ~Cancels() {
    for (CancelSource& c : sources) c.Cancel();
  }
};

// Every field is guarded by the transport's mutex.
struct Session {
  std::string id;
  std::string owner;
  uint64_t opened = 0;  // order of creation in the table
  Clock::time_point last_active;
  int running = 0;
  bool used = false;  // a request came after the initialize
  bool closed = false;
  bool streaming = false;  // a GET stream is open
  std::vector<Call*> calls;
  std::condition_variable_any wake;  // the GET stream waits here
};

// What the Accept headers list of the two types a POST must accept.
struct Accepts {
  bool json = false;
  bool event_stream = false;
};

// What clients send, as they send it.
bool AcceptsBoth(std::string_view value) {
  return value == "application/json, text/event-stream" || value == "text/event-stream, application/json";
}

Accepts AcceptedTypes(const http::Request& r) {
  Accepts out;
  // The usual request names both in its one Accept header.
  if (AcceptsBoth(r.Header("Accept"))) {
    out.json = out.event_stream = true;
    return out;
  }
  for (std::string_view value : r.headers().Values("Accept")) {
    if (AcceptsBoth(value)) {
      out.json = out.event_stream = true;
      continue;
    }
    while (!value.empty()) {
      const size_t comma = value.find(',');
      std::string_view range = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      range = strings::TrimSpace(range.substr(0, range.find(';')));
      if (strings::EqualFoldAscii(range, "application/json")) out.json = true;
      if (strings::EqualFoldAscii(range, "text/event-stream")) out.event_stream = true;
    }
  }
  return out;
}

bool IsJSONBody(const http::Request& r) {
  std::string_view type = r.Header("Content-Type");
  if (type == "application/json") return true;
  type = type.substr(0, type.find(';'));
  return strings::EqualFoldAscii(strings::TrimSpace(type), "application/json");
}

void WriteJSON(http::ResponseWriter& w, int status, const std::string& body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);  // a client that went away needs no reply
}

void Refuse(http::ResponseWriter& w, int status, int code, std::string message) {
  WriteJSON(w, status, EncodeError(json::Value(), RpcError{code, std::move(message)}));
}

// Lets the session table be searched by the header's own text.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class Transport {
 public:
  Transport(const Server& server, StreamableHTTPOptions options)
      : server_(server), opts_(std::move(options)) {}

  void Serve(http::ResponseWriter& w, http::Request& r) {
    const std::string& method = r.method();
    if (method == "POST") return Post(w, r);
    if (method == "GET") return Get(w, r);
    if (method == "DELETE") return Delete(w, r);
    w.header().Set("Allow", opts_.allow_get ? "GET, POST, DELETE" : "POST, DELETE");
    Refuse(w, 405, kTransportError, "Method Not Allowed");
  }

 private:
  Clock::time_point Now() const { return (opts_.clock ? *opts_.clock : SystemClock()).SteadyNow(); }

  bool Expired(const Session& s, Clock::time_point now) const {
    return s.running == 0 && now - s.last_active >= opts_.idle_timeout;
  }

  // REQUIRES: mu_ held. The session leaves the table; its stream ends and
  // its calls are cancelled with `cancels`.
  void CloseLocked(const std::shared_ptr<Session>& s, Cancels& cancels) {
    s->closed = true;
    for (Call* c : s->calls) cancels.sources.push_back(c->source);
    s->wake.notify_all();
    sessions_.erase(s->id);
  }

  // REQUIRES: mu_ held.
  void SweepLocked(Clock::time_point now, Cancels& cancels) {
    last_sweep_ = now;
    std::vector<std::shared_ptr<Session>> expired;
    for (const auto& [id, s] : sessions_) {
      if (Expired(*s, now)) expired.push_back(s);
    }
    for (const auto& s : expired) CloseLocked(s, cancels);
  }

  // REQUIRES: mu_ held. Null when the id names no live session.
  std::shared_ptr<Session> LookupLocked(std::string_view id, Clock::time_point now, Cancels& cancels) {
    if (now - last_sweep_ >= std::min<Duration>(opts_.idle_timeout, std::chrono::minutes(1))) {
      SweepLocked(now, cancels);
    }
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    std::shared_ptr<Session> s = it->second;
    if (Expired(*s, now)) {
      CloseLocked(s, cancels);
      return nullptr;
    }
    return s;
  }

  // The session the request names, touched; null after writing the refusal.
  // With `call` (and no refusal), the call is registered as running in it
  // under the same lock; the caller takes it out when it ends.
  std::shared_ptr<Session> Require(http::ResponseWriter& w, const http::Request& r, Call* call = nullptr) {
    std::string_view id = r.Header(kSessionHeader);
    if (id.empty()) {
      Refuse(w, 400, kTransportError, "Bad Request: Mcp-Session-Id header is required");
      return nullptr;
    }
    std::string_view version = r.Header(kVersionHeader);
    const bool version_ok = version.empty() || SupportedProtocolVersion(version);
    std::shared_ptr<Session> s;
    {
      Cancels cancels;
      std::lock_guard lock(mu_);
      Clock::time_point now = Now();
      s = LookupLocked(id, now, cancels);
      if (s) {
        s->last_active = now;
        if (call != nullptr && version_ok) {
          s->used = true;
          s->running++;
          s->calls.push_back(call);
        }
      }
    }
    if (!s) {
      Refuse(w, 404, kSessionNotFound, "Session not found");
      return nullptr;
    }
    if (!version_ok) {
      std::string supported;
      for (std::string_view v : kProtocolVersions) supported += (supported.empty() ? "" : ", ") + std::string(v);
      Refuse(w, 400, kTransportError,
             "Bad Request: unsupported MCP-Protocol-Version " + std::string(version) + " (supported: " +
                 supported + ")");
      return nullptr;
    }
    return s;
  }

  SessionOwner OwnerOf(const http::Request& r) const {
    if (opts_.session_owner) return opts_.session_owner(r);
    return PeerSessionOwner(r);
  }

  // How many sessions a client holds, and the first of them it opened.
  struct Holding {
    size_t sessions = 0;
    uint64_t first_opened = UINT64_MAX;
  };

  // Whether `a` (of a client holding `ha`) goes before `b` when a session
  // must make room. One of the client holding more goes first, so that a
  // client opening sessions without end only ends its own. Then one without
  // a request for kRecentUse, the idlest first: a program that opens a
  // session per call and never ends it leaves these behind, and they must
  // not outlive the clients at work. Among sessions in recent use: one never
  // used before one that was; of used ones, one of the client that came
  // later, since a flood that opens each session on a connection of its own
  // is a crowd of newcomers with one used session each, just like the client
  // it would push out, and only their arrival tells them apart; else the one
  // idle for longer.
  static bool GoesFirst(const Session& a, const Holding& ha, const Session& b, const Holding& hb,
                        Clock::time_point now) {
    if (ha.sessions != hb.sessions) return ha.sessions > hb.sessions;
    const bool a_stale = now - a.last_active >= kRecentUse;
    const bool b_stale = now - b.last_active >= kRecentUse;
    if (a_stale != b_stale) return a_stale;
    if (!a_stale) {
      if (a.used != b.used) return !a.used;
      if (a.used && ha.first_opened != hb.first_opened) return ha.first_opened > hb.first_opened;
    }
    if (a.last_active != b.last_active) return a.last_active < b.last_active;
    return a.opened < b.opened;
  }

  // A new session of `owner`, or null when the sessions it could replace
  // are all in use.
  std::shared_ptr<Session> Create(SessionOwner owner) {
    auto s = std::make_shared<Session>();
    s->id = RandomHex(kSessionIdBytes);
    s->owner = std::move(owner.name);
    Cancels cancels;
    std::lock_guard lock(mu_);
    Clock::time_point now = Now();
    SweepLocked(now, cancels);
    std::unordered_map<std::string_view, Holding> held;
    for (const auto& [id, other] : sessions_) {
      Holding& h = held[other->owner];
      ++h.sessions;
      h.first_opened = std::min(h.first_opened, other->opened);
    }
    const bool owner_full =
        owner.capped && opts_.max_sessions_per_owner > 0 && held[s->owner].sessions >= opts_.max_sessions_per_owner;
    if (owner_full || sessions_.size() >= opts_.max_sessions) {
      // The client's own when it is at its limit, else the biggest client's.
      std::shared_ptr<Session> victim;
      const Holding* victim_held = nullptr;
      for (const auto& [id, other] : sessions_) {
        if (other->running != 0 || other->streaming || (owner_full && other->owner != s->owner)) continue;
        const Holding& h = held.at(other->owner);
        if (!victim || GoesFirst(*other, h, *victim, *victim_held, now)) {
          victim = other;
          victim_held = &h;
        }
      }
      if (!victim) return nullptr;
      CloseLocked(victim, cancels);
    }
    s->opened = next_opened_++;
    s->last_active = now;
    sessions_.emplace(s->id, s);
    return s;
  }

  void WriteReply(http::ResponseWriter& w, const std::string& message) {
    if (opts_.json_response) return WriteJSON(w, 200, message);
    w.header().Set("Content-Type", "text/event-stream");
    w.header().Set("Cache-Control", "no-cache");
    w.WriteHeader(200);
    std::string event;
    event.reserve(message.size() + 24);
    event += "event: message\ndata: ";
    event += message;
    event += "\n\n";
    (void)w.Write(event);
  }

  void Post(http::ResponseWriter& w, http::Request& r) {
    if (const Accepts accepts = AcceptedTypes(r); !accepts.json || !accepts.event_stream) {
      return Refuse(w, 406, kTransportError,
                    "Not Acceptable: the client must accept both application/json and text/event-stream");
    }
    if (!IsJSONBody(r)) {
      return Refuse(w, 415, kTransportError, "Unsupported Media Type: the body must be application/json");
    }
    auto too_large = [&] {
      Refuse(w, 413, kTransportError, "Payload Too Large: the body exceeds " + std::to_string(opts_.max_body) + " bytes");
    };
    if (r.content_length() && *r.content_length() > opts_.max_body) return too_large();
    Result<std::string> body = r.ReadAll(static_cast<size_t>(opts_.max_body));
    if (!body) {
      if (Is(body.error(), http::ErrBodyTooLarge)) return too_large();
      return Refuse(w, 400, kTransportError, "Bad Request: reading the body: " + body.error().message());
    }
    // The usual request, read straight into the tool's arguments.
    if (std::optional<ToolCallMessage> call = ParseToolCall(*body)) {
      return RunCall(w, r, call->id, [&](const Context& ctx, const std::string& session_id) {
        return server_.CallTool(ctx, call->params, session_id);
      });
    }
    RpcResult<Message> msg = ParseMessage(*body);
    body->clear();
    if (!msg) return WriteJSON(w, 400, EncodeError(json::Value(), msg.error()));

    if (msg->kind == Message::Kind::kRequest && msg->method == "initialize") return Initialize(w, r, *msg);
    if (msg->kind != Message::Kind::kRequest) {
      std::shared_ptr<Session> s = Require(w, r);
      if (!s) return;
      if (msg->kind == Message::Kind::kNotification) Notify(*s, *msg);
      w.WriteHeader(202);
      return;
    }

    RunCall(w, r, msg->id, [&](const Context& ctx, const std::string& session_id) {
      return server_.Call(ctx, msg->method, std::move(msg->params), session_id);
    });
  }

  // Runs a request in its session as a call that can be cancelled, and
  // answers it.
  template <typename Fn>
  void RunCall(http::ResponseWriter& w, http::Request& r, const json::Value& id, Fn&& fn) {
    Call call{IdKey(id), CancelSource(r.context())};
    std::shared_ptr<Session> s = Require(w, r, &call);
    if (!s) return;
    Context ctx = call.source.context();
    RpcResult<std::string> result = fn(ctx, s->id);
    {
      std::lock_guard lock(mu_);
      s->running--;
      s->last_active = Now();
      std::erase(s->calls, &call);
    }
    if (ctx.Cancelled()) {
      w.WriteHeader(202);
      return;
    }
    if (!result) return WriteReply(w, EncodeError(id, result.error()));
    // The reply is made in a buffer this thread keeps, and the body copied
    // from it: a call's reply does not cost a fresh allocation.
    thread_local std::string reply;
    EncodeResultInto(reply, id, *result);
    WriteReply(w, reply);
    // A listing of megabytes would stay held by the thread.
    if (reply.capacity() > (64 << 10)) std::string().swap(reply);
  }

  void Initialize(http::ResponseWriter& w, const http::Request& r, const Message& msg) {
    if (!r.Header(kSessionHeader).empty()) {
      return Refuse(w, 400, kInvalidRequest, "Bad Request: initialize must not be sent inside a session");
    }
    RpcResult<InitializeReply> reply = server_.Initialize(msg.params);
    if (!reply) return WriteReply(w, EncodeError(msg.id, reply.error()));
    std::shared_ptr<Session> s = Create(OwnerOf(r));
    if (!s) return Refuse(w, 503, kTransportError, "Service Unavailable: too many sessions");
    w.header().Set(kSessionHeader, s->id);
    WriteReply(w, EncodeResult(msg.id, reply->result_json));
  }

  void Notify(Session& s, const Message& msg) {
    if (msg.method != "notifications/cancelled") return;
    const json::Value* id = msg.params.Find("requestId");
    if (id == nullptr) return;
    const std::string key = IdKey(*id);
    Cancels cancels;
    std::lock_guard lock(mu_);
    for (Call* c : s.calls) {
      if (c->key == key) cancels.sources.push_back(c->source);
    }
  }

  void Get(http::ResponseWriter& w, http::Request& r) {
    if (!opts_.allow_get) {
      w.header().Set("Allow", "POST, DELETE");
      return Refuse(w, 405, kTransportError, "Method Not Allowed: this server opens no GET stream");
    }
    if (!AcceptedTypes(r).event_stream) {
      return Refuse(w, 406, kTransportError, "Not Acceptable: the client must accept text/event-stream");
    }
    std::shared_ptr<Session> s = Require(w, r);
    if (!s) return;
    {
      std::lock_guard lock(mu_);
      if (s->streaming) {
        return Refuse(w, 409, kTransportError, "Conflict: the session has a GET stream open already");
      }
      s->streaming = true;
    }
    w.header().Set("Content-Type", "text/event-stream");
    w.header().Set("Cache-Control", "no-cache");
    w.WriteHeader(200);
    bool open = w.Flush().has_value();
    const std::stop_token& stop = r.context().token();
    Cancels cancels;
    std::unique_lock lock(mu_);
    while (open) {
      s->wake.wait_for(lock, stop, opts_.keep_alive, [&] { return s->closed; });
      if (s->closed || stop.stop_requested()) break;
      if (Expired(*s, Now())) {
        CloseLocked(s, cancels);
        break;
      }
      lock.unlock();
      open = w.Write(": keep-alive\n\n").has_value() && w.Flush().has_value();
      lock.lock();
    }
    s->streaming = false;
  }

  void Delete(http::ResponseWriter& w, http::Request& r) {
    std::shared_ptr<Session> s = Require(w, r);
    if (!s) return;
    {
      Cancels cancels;
      std::lock_guard lock(mu_);
      if (!s->closed) CloseLocked(s, cancels);
    }
    w.WriteHeader(204);
  }

  const Server& server_;
  const StreamableHTTPOptions opts_;
  std::mutex mu_;  // guards sessions_, last_sweep_, next_opened_ and every Session's fields
  std::unordered_map<std::string, std::shared_ptr<Session>, StringHash, std::equal_to<>> sessions_;
  Clock::time_point last_sweep_{};
  uint64_t next_opened_ = 0;
};

}  // namespace

SessionOwner PeerSessionOwner(const http::Request& r) {
  std::string host = http::SplitHostPort(r.remote_addr()).first;
  if (r.connection_id() != 0 && http::IsLoopbackHost(host)) {
    return {"connection " + std::to_string(r.connection_id()), /*held_to_cap=*/false};
  }
  return {"peer " + host};
}

http::Handler StreamableHTTPHandler(const Server& server, StreamableHTTPOptions options) {
  auto transport = std::make_shared<Transport>(server, std::move(options));
  return [transport](http::ResponseWriter& w, http::Request& r) { transport->Serve(w, r); };
}

}  // namespace tavik::mcp
