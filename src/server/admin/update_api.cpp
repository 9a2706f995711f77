// The self-update routes: thin faces of the updater. Request bodies are
// not read.
#include "server/admin/update_api.h"

#include <string>

#include "httpx/httpx.h"
#include "platform/http/status.h"
#include "update/manager.h"

namespace tavik::server {

namespace {

constexpr int kStatusBadGateway = 502;

struct RestartReply {
  bool restarting = true;
};
BOOST_DESCRIBE_STRUCT(RestartReply, (), (restarting))

update::Status UpdateStatus(const update::Manager* m, const std::string& version) {  // updateStatus
  // Without an updater the reply is a default Status carrying just the version, so the status
  // route still answers 200, with "enabled":false and an empty state.
  if (m != nullptr) return m->Status();
  update::Status s;
  s.CurrentVersion = version;
  return s;
}

}  // namespace

void UpdateAPI::Status(http::ResponseWriter& w, http::Request&) {
  httpx::WriteJSON(w, UpdateStatus(update_, version_));
}

void UpdateAPI::Check(http::ResponseWriter& w, http::Request& r) {
  // The null test has to come first: it keeps Enabled() from being called through a null pointer.
  if (update_ == nullptr || !update_->Enabled()) {
    http::WriteError(w, "更新通道未启用", http::kStatusConflict);
    return;
  }
  update::CheckOutcome out = update_->Check(r.context());
  if (out.error) {
    http::WriteError(w, out.error->message(), kStatusBadGateway);
    return;
  }
  httpx::WriteJSON(w, out.status);
}

void UpdateAPI::Apply(http::ResponseWriter& w, http::Request&) {
  // Enabled() is not asked here. An updater that is switched off refuses in Apply() itself, and
  // its own message goes out with the 409.
  if (update_ == nullptr) {
    http::WriteError(w, "更新通道不可用", http::kStatusConflict);
    return;
  }
  if (Result<void> ok = update_->Apply(); !ok) {
    http::WriteError(w, ok.error().message(), http::kStatusConflict);
    return;
  }
  // Read again after Apply() has succeeded, so the reply carries the state that call left behind.
  httpx::WriteJSON(w, UpdateStatus(update_, version_));
}

void UpdateAPI::Restart(http::ResponseWriter& w, http::Request&) {
  if (update_ == nullptr) {
    http::WriteError(w, "更新通道不可用", http::kStatusConflict);
    return;
  }
  if (Result<void> ok = update_->Restart(); !ok) {
    http::WriteError(w, ok.error().message(), http::kStatusConflict);
    return;
  }
  // Written after Restart() returns, so the client sees this reply only if that call comes back
  // before the process ends.
  httpx::WriteJSON(w, RestartReply{});
}

}  // namespace tavik::server
