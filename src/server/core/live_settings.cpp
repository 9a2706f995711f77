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

Result<void> LiveSettings::SaveThenApply(const std::function<Result<void>()>& save,
                                         const std::function<void(config::Config&)>& apply) {
  if (save) {
    if (Result<void> saved = save(); !saved) return Fail("保存失败，原配置保持不变: " + saved.error().message());
  }
  if (apply) Update(apply);
  return {};
}

}  // namespace tavik::server
