// The hot set: connections shortly after a reply, waited on by pool threads
// so that a busy client's next request is served without a hand-over.
#include <sys/epoll.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "platform/http/internal/connection.h"
#include "platform/http/internal/server_impl.h"

namespace tavik::http {

using internal::Conn;
using internal::kHotBatch;
using internal::kHotWaitMillis;
using internal::kTakeWhatIsThere;

namespace {

constexpr auto kHotGuardTick = std::chrono::milliseconds(1);

}  // namespace

bool Server::Impl::JoinHot() {
  if (hot_stopped.load() || hot_count.load() == 0) return false;
  size_t waiters = hot_waiters.load();
  do {
    if (waiters >= hot_max_waiters) return false;
  } while (!hot_waiters.compare_exchange_weak(waiters, waiters + 1));
  return true;
}

std::shared_ptr<Conn> Server::Impl::Claim(size_t at) {
  if (at >= slots_made.load(std::memory_order_acquire)) return nullptr;
  HotSlot& slot = slots[at];
  uint64_t word = slot.word.load();
  if ((word & 1) == 0) {
    // Being served, or about to be parked: tell whoever parks it, then
    // look again in case it was parked before the telling.
    slot.poked.store(true);
    word = slot.word.load();
    if ((word & 1) == 0) return nullptr;
  }
  std::shared_ptr<Conn> conn = TakeOut(slot, word);
  // What it was poked for, this one reads now.
  if (conn) slot.poked.store(false);
  return conn;
}

void Server::Impl::ExpireHot(std::vector<std::shared_ptr<Conn>>& out) {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  const size_t made = slots_made.load(std::memory_order_acquire);
  for (size_t i = 0; i < made; ++i) {
    HotSlot& slot = slots[i];
    uint64_t word = slot.word.load(std::memory_order_acquire);
    if ((word & 1) == 0 || slot.until.load(std::memory_order_relaxed) > now) continue;
    if (auto conn = TakeOut(slot, word)) out.push_back(std::move(conn));
  }
}

Server::Impl::HotBatch& Server::Impl::TakeBatch() {
  const size_t made = batches_made.load(std::memory_order_acquire);
  for (size_t i = 0; i < made; ++i) {
    HotBatch& b = batches[i];
    bool free = false;
    if (!b.used.load(std::memory_order_relaxed) && b.used.compare_exchange_strong(free, true)) return b;
  }
  std::lock_guard lock(batches_mu);
  const size_t i = batches_made.load(std::memory_order_relaxed);
  batches.Reserve(i);
  HotBatch& b = batches[i];
  b.used.store(true, std::memory_order_relaxed);
  batches_made.store(i + 1, std::memory_order_release);
  return b;
}

void Server::Impl::ServeBatch(HotBatch& batch) {
  while (true) {
    std::shared_ptr<Conn> next;
    {
      std::lock_guard lock(batch.mu);
      if (batch.next == batch.end) {
        batch.serving = false;
        return;
      }
      next = std::move(batch.conns[batch.next++]);
      batch.serving = true;
      ++batch.begun;
    }
    next->Resume();
  }
}

void Server::Impl::RescueBatches() {
  const size_t made = batches_made.load(std::memory_order_acquire);
  std::vector<std::shared_ptr<Conn>> stranded;
  for (size_t i = 0; i < made; ++i) {
    HotBatch& b = batches[i];
    if (!b.used.load(std::memory_order_relaxed)) continue;
    std::lock_guard lock(b.mu);
    const bool held_up = b.serving && b.begun == b.seen && !b.counted_out;
    b.seen = b.begun;
    if (!held_up) continue;
    b.counted_out = true;
    hot_waiters.fetch_sub(1);
    for (; b.next < b.end; ++b.next) stranded.push_back(std::move(b.conns[b.next]));
  }
  for (auto& c : stranded) {
    pool.Submit([this, c = std::move(c)] {
      c->Resume();
      HotLoop();
    });
  }
}

void Server::Impl::HotLoop() {
  if (!JoinHot()) return;
  HotBatch& batch = TakeBatch();
  while (true) {
    std::array<epoll_event, kHotBatch> events;
    hot_idle.fetch_add(1);
    const int n = ::epoll_wait(hot_fd, events.data(), static_cast<int>(events.size()), kHotWaitMillis);
    hot_idle.fetch_sub(1);
    bool stop = hot_stopped.load();
    size_t got = 0;
    {
      std::lock_guard lock(batch.mu);
      batch.next = batch.end = 0;
      for (int i = 0; i < n; ++i) {
        // A wake-up for a connection that has come out already, or that was
        // parked again since, finds nothing or nothing to read: both pass.
        const uint64_t key = events[static_cast<size_t>(i)].data.u64;
        if (key == 0) {
          stop = true;
        } else if ((batch.conns[got] = Claim(static_cast<size_t>(key - 1)))) {
          ++got;
        }
      }
      batch.end = got;
    }
    // Taken out, these still have their input waiting: serve them even
    // when stopping.
    ServeBatch(batch);
    bool counted = true;
    {
      std::lock_guard lock(batch.mu);
      counted = !std::exchange(batch.counted_out, false);
    }
    if (stop || (got == 0 && hot_count.load() == 0) || (!counted && !JoinHot())) {
      if (counted) hot_waiters.fetch_sub(1);
      batch.used.store(false);
      return;
    }
  }
}

void Server::Impl::HotGuard(std::stop_token stop) {
  std::vector<std::shared_ptr<Conn>> expired;
  while (!stop.stop_requested() && !hot_stopped.load()) {
    // Asleep only with nothing parked and no waiter, so with no batch whose
    // rest might be stranded: a waiter took what was parked after the guard
    // was woken for it.
    if (hot_count.load() == 0 && hot_waiters.load() == 0) {
      std::unique_lock lock(hot_mu);
      guard_asleep.store(true);
      hot_wake.wait(lock, [&] {
        return stop.stop_requested() || hot_stopped.load() || hot_count.load() != 0 || hot_waiters.load() != 0;
      });
      guard_asleep.store(false);
      continue;
    }
    RescueBatches();
    // Nobody waits and there is room for a waiter: the ones there were are
    // held up in handlers.
    if (hot_count.load() != 0 && hot_idle.load() == 0 && hot_waiters.load() < hot_max_waiters) {
      pool.Submit([this] { HotLoop(); });
    }
    ExpireHot(expired);
    for (auto& c : expired) c->Unpark();
    expired.clear();
    std::this_thread::sleep_for(kHotGuardTick);
  }
}

}  // namespace tavik::http
