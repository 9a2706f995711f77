#include "server/server.h"

#include <utility>

namespace tavik::server {

Server::Server(config::Config cfg, LogFunc log)
    : log_(log ? std::move(log) : LogFunc([](std::string_view) {})),
      started_at_(std::chrono::system_clock::now()),
      cfg_(std::move(cfg)) {}

std::unique_ptr<Server> Server::New(config::Config cfg, LogFunc log, std::vector<Option> options) {
  // The configuration lock, the start time, the four model managers and the
  // empty registry come with the object.
  std::unique_ptr<Server> s(new Server(std::move(cfg), std::move(log)));
  // The MCP server ("tavik", serverVersion, tools only) is made here, before
  // the options.
  for (const Option& option : options) {
    if (option) option(*s);
  }
  // The task runner starts after the options, so none may rely on it.
  s->tasks_ = NewTaskRunner(&s->cfg_, &s->cfg_mu_, s->log_);
  if (s->hist_store_ != nullptr) s->tasks_->SetHistoryStore(s->hist_store_);
  // The built-in MCP tools are registered here.
  return s;
}

Server::~Server() = default;

config::Config Server::ConfigSnapshot() const {
  std::lock_guard lock(cfg_mu_);
  return cfg_;
}

void Server::UpdateConfig(const std::function<void(config::Config&)>& mutate) {
  {
    std::lock_guard lock(cfg_mu_);
    mutate(cfg_);
  }
  // After the lock: one wake-up posted without waiting, merged with one
  // already pending, so parked tasks are judged under the new settings.
  if (tasks_) tasks_->NotifyConfigChanged();
}

void Server::Close() {
  models_.Close();
  embed_models_.Close();
  clip_models_.Close();
  multimodal_models_.Close();
  // Queued tasks fail; its threads get 5 s.
  tasks_->Close();

  std::unique_lock lock(mu_);
  if (warm_cancel_) {
    // Not awaited: the warm-up stops at its next check, and may meet the
    // handles closed below, whose errors it ignores.
    warm_cancel_->request_stop();
    warm_cancel_.reset();
  }
  for (auto& [folder, catalogue] : dbs_) (void)catalogue->Close();
  dbs_.clear();
  for (auto& [folder, store] : vec_stores_) (void)store->Close();
  vec_stores_.clear();
  folders_.clear();
}

}  // namespace tavik::server
