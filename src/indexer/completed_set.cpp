/*
 * Keeps workers from processing the same content twice. The first to claim a hash owns it, others
 * wait on its shared flag until finish sets it, and a hash finished with success is refused from
 * then on. mu_ guards both tables and the flags.
 */
#include "indexer/internal/completed_set.h"

#include "indexer/internal/wait.h"

namespace tavik::indexer::internal {

bool completedSet::has(const std::string& hash) const {
  std::lock_guard lock(mu_);
  return m_.contains(hash);
}

completedSet::Claim completedSet::claim(const std::string& hash) {
  std::lock_guard lock(mu_);
  if (m_.contains(hash)) return {};
  if (auto it = inflight_.find(hash); it != inflight_.end()) return {.owner = false, .signal = it->second};
  inflight_.emplace(hash, std::make_shared<bool>(false));
  return {.owner = true, .signal = nullptr};
}

void completedSet::finish(const std::string& hash, bool completed) {
  {
    std::lock_guard lock(mu_);
    auto it = inflight_.find(hash);
    if (it != inflight_.end()) {
      *it->second = true;
      // Waiters still hold the flag through their shared_ptr, so erasing the entry does not
      // invalidate it.
      inflight_.erase(it);
    }
    if (completed) m_.insert(hash);
  }
  // One condition serves all hashes, so everyone is woken and checks their own flag.
  raised_.notify_all();
}

bool completedSet::wait(const std::shared_ptr<const bool>& signal, const Context& ctx) {
  std::unique_lock lock(mu_);
  return WaitFor(raised_, lock, ctx, [&] { return *signal; });
}

size_t completedSet::InflightForTesting() const {
  std::lock_guard lock(mu_);
  return inflight_.size();
}

Result<ContentClaim> claimContent(completedSet* set, const std::string& hash, const Context& ctx) {
  if (set == nullptr) return ContentClaim();
  for (;;) {
    completedSet::Claim c = set->claim(hash);
    if (c.owner) return ContentClaim(set, hash);
    // Neither owner nor signal means the content is already completed.
    if (!c.signal) {
      ContentClaim none;
      none.owner_ = false;
      return none;
    }
    // Woken when the owner finishes: it may have failed, and then this
    // worker may become the owner on the next turn.
    if (!set->wait(c.signal, ctx)) return Fail(ctx.Err().value_or(ErrCanceled));
  }
}

}  // namespace tavik::indexer::internal
