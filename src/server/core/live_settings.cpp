#include "server/core/live_settings.h"

namespace tavik::server {

config::Config LiveSettings::Snapshot() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

void LiveSettings::Update(const std::function<void(config::Config&)>& mutate) {
  {
    std::lock_guard lock(mu_);
    mutate(cfg_);
  }
  // After the lock, so the hook may read the settings or take locks that
  // are taken before them.
  if (on_change_) on_change_();
}

}  // namespace tavik::server
