/*
 * Takes log records in and answers queries from memory. Handle builds the entry before taking the
 * hub lock, then numbers it, appends it to the ring and, when attached, offers it to the queue
 * under that one lock, so ring and queue both stay in number order. Query notes the hub's state
 * under the lock, brings the filter into range and then reads either the store or a copy of the
 * ring.
 */
#include "logstore/hub.h"

#include <utility>

#include "logstore/internal/item.h"
#include "logstore/internal/log_db.h"
#include "logstore/internal/message.h"

namespace tavik::logstore {

using internal::Matcher;

Hub::Hub(HubOptions options)
    : clock_(options.clock ? *options.clock : SystemClock()),
      errors_(options.errors ? std::move(options.errors) : log::StderrWriter()) {}

Hub::~Hub() { (void)Close(); }

bool Hub::Enabled(log::Level level) const { return level >= log::Level::kInfo; }

Result<void> Hub::Handle(const log::Record& record) {
  // Checked here too, so a caller that skips Enabled cannot file a debug record.
  if (record.level < log::Level::kInfo) return {};
  int64_t ts = std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch()).count();
  // The cast drops fractions, so a time less than a millisecond from the epoch also counts as
  // missing.
  if (ts == 0) {
    ts = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
  }
  auto item = std::make_shared<Item>();
  item->entry.Ts = ts;
  item->entry.Level = internal::Classify(record.level, record.message);
  item->entry.Msg = internal::Truncate(internal::FormatMessage(record));
  // Read before the lock, so an entry made while Clear runs carries the
  // generation it started in and is not stored after the clear.
  item->gen = gen_.load();

  std::lock_guard lock(mu_);
  if (closed_) return {};
  item->entry.Seq = ++seq_;
  if (boot_seq_ == 0) boot_seq_ = item->entry.Seq;
  ItemPtr shared = std::move(item);
  ring_.push_back(shared);
  if (ring_.size() > kRingCapacity) ring_.pop_front();
  if (persisted_) OfferLocked(std::move(shared));
  return {};
}

std::shared_ptr<log::Handler> Hub::WithAttrs(std::vector<log::Attr>) { return shared_from_this(); }

std::shared_ptr<log::Handler> Hub::WithGroup(std::string_view) { return shared_from_this(); }

void Hub::OfferLocked(ItemPtr item) {
  if (queue_.size() >= kQueueCapacity) return;  // stays in the ring only
  queue_.push_back(std::move(item));
  // The flush thread waits only while the queue is empty.
  if (queue_.size() == 1) wake_.notify_one();
}

std::vector<Hub::ItemPtr> Hub::RingCopy() const {
  std::lock_guard lock(mu_);
  return {ring_.begin(), ring_.end()};
}

Page Hub::Query(Filter filter) {
  Page page;
  bool attached = false;
  {
    // The lock must end with this block: RingCopy locks mu_ again, which would deadlock, and the
    // connection lock may not be taken while mu_ is held.
    std::lock_guard lock(mu_);
    page.BootSeq = boot_seq_;
    page.Persisted = persisted_;
    attached = persisted_;
  }
  if (filter.Limit <= 0) filter.Limit = kDefaultLimit;
  if (filter.Limit > kMaxLimit) filter.Limit = kMaxLimit;
  if (filter.Offset < 0) filter.Offset = 0;
  if (attached) return QueryStored(filter, std::move(page));
  return QueryRing(filter, std::move(page));
}

Page Hub::QueryRing(const Filter& filter, Page page) const {
  // Matching lower-cases every message; on a copy, so loggers do not wait.
  const std::vector<ItemPtr> ring = RingCopy();
  const Matcher matcher(filter);
  std::vector<bool> whole(ring.size());
  // Total and Counts cover the whole ring, so every entry is tested; `whole` saves the second pass
  // from matching again.
  for (size_t i = 0; i < ring.size(); ++i) {
    const Matcher::Match m = matcher.Test(ring[i]->entry);
    if (m.without_levels) ++page.Counts[ring[i]->entry.Level];
    if (m.whole) ++page.Total;
    whole[i] = m.whole;
  }
  int skip = filter.Offset;
  // Walks from newest to oldest. With 1500 matches, Offset 5 and Limit 10, it skips 1500 to 1496
  // and lists 1495 to 1486.
  for (size_t i = ring.size(); i-- > 0 && page.Logs.size() < static_cast<size_t>(filter.Limit);) {
    if (!whole[i]) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    page.Logs.push_back(ring[i]->entry);
  }
  return page;
}

void Hub::SetBeforeCommitForTesting(std::function<void(int64_t, int64_t)> hook) {
  // Waits for a running batch, so the hook never changes in the middle of one.
  std::lock_guard lock(db_mu_);
  before_commit_ = std::move(hook);
}

std::shared_ptr<Hub> EngineLogHub() {
  // Initialising a local static is thread-safe, so concurrent first callers still get one hub.
  static const std::shared_ptr<Hub> hub = std::make_shared<Hub>();
  return hub;
}

}  // namespace tavik::logstore
