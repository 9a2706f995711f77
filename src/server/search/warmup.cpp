// The frequent-clip warm-up: right after start-up, one pass over every
// registered folder's videos fills the shot cache on its own thread while
// the service already answers requests.
#include <map>
#include <utility>

#include "server/search/searches.h"

namespace tavik::server {

void Searches::StartWarmup() {
  // An old warm-up that Close cancelled is joined here, after the lock:
  // it may be waiting for the folder lock itself.
  std::jthread cancelled;
  std::lock_guard lock(warm_mu_);
  if (warm_cancel_) return;
  cancelled = std::move(warm_);
  warm_ = std::jthread([this](std::stop_token stop) { WarmUp(std::move(stop)); });
  warm_cancel_ = warm_.get_stop_source();
}

void Searches::CancelWarmup() {
  std::lock_guard lock(warm_mu_);
  if (!warm_cancel_) return;
  // Not awaited: the warm-up stops at its next check, and may meet the
  // handles closed meanwhile, whose errors it ignores.
  warm_cancel_->request_stop();
  warm_cancel_.reset();
}

bool Searches::WarmFolder(const Context& ctx, const std::stop_token& stop, const std::string& folder,
                          db::DB& catalogue) {
  auto videos = catalogue.ListVideos();
  if (!videos) return true;
  auto sources = catalogue.SourcesByVideo();
  const std::map<std::string, db::Source> none;
  const std::map<std::string, db::Source>& by_video = sources ? *sources : none;
  for (const db::Video& video : *videos) {
    if (stop.stop_requested()) return false;
    auto it = by_video.find(video.ID);
    if (warm_hook_) warm_hook_(folder, video);
    FrequentShotsForVideo(ctx, folder, catalogue, video, it == by_video.end() ? nullptr : &it->second);
  }
  return true;
}

void Searches::WarmUp(std::stop_token stop) {
  const Context ctx(stop);
  for (const std::string& folder : folders_.Folders()) {
    if (stop.stop_requested()) return;
    const std::shared_ptr<db::DB> catalogue = folders_.Held(folder);
    if (!catalogue) continue;  // detached meanwhile
    // Every failure is skipped: a closed handle (a detach, Close) fails
    // here like any other.
    if (!WarmFolder(ctx, stop, folder, *catalogue)) return;
    // The pass read the whole video table once; the pages it left in the
    // readers' caches, and its listing, freed by now, would stay resident
    // for the life of the service.
    catalogue->ReleaseMemory();
  }
}

}  // namespace tavik::server
