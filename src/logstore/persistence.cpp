// The hub's life with "logs.db": attach, the flush thread, retention, the
// database path of Query, export, clearing and close.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <limits>
#include <utility>

#include "base/format.h"
#include "base/free_memory.h"
#include "logstore/hub.h"
#include "logstore/internal/item.h"
#include "logstore/internal/log_db.h"
#include "logstore/internal/message.h"

namespace tavik::logstore {

using internal::Matcher;
using Stage = internal::StoreFailure::Stage;

namespace {

constexpr size_t kEverything = std::numeric_limits<size_t>::max();
constexpr size_t kExportChunk = 64 * 1024;

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string_view StoreFailureFormat(Stage stage) {
  switch (stage) {
    case Stage::kBegin: return "[logstore] 开事务失败（丢弃 %d 条待写日志）: %v\n";
    case Stage::kPrepare: return "[logstore] 预写失败（丢弃 %d 条待写日志）: %v\n";
    case Stage::kInsert: return "[logstore] 落库失败（丢弃 %d 条待写日志）: %v\n";
    case Stage::kCommit: return "[logstore] 提交失败（丢弃 %d 条待写日志）: %v\n";
  }
  return "[logstore] 落库失败（丢弃 %d 条待写日志）: %v\n";
}

std::string_view LevelLabel(std::string_view level) {
  if (level == "error") return "错误";
  if (level == "warn") return "警告";
  return "信息";
}

void AppendExportLine(std::string& out, const Entry& e) {
  // Floor division, so a time before 1970 still lands in its own second.
  int64_t secs = e.Ts / 1000;
  if (e.Ts % 1000 < 0) --secs;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out += stamp;
  out += " [";
  out += LevelLabel(e.Level);
  out += "] ";
  out += e.Msg;
  out += '\n';
}

}  // namespace

Result<void> Hub::AttachDB(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrClosed);
  }
  auto opened = internal::LogDb::Open(path);
  if (!opened) return Fail(opened.error());

  std::lock_guard db_lock(db_mu_);
  {
    std::unique_lock lock(mu_);
    if (closed_ || db_ != nullptr) {
      const bool was_closed = closed_;
      lock.unlock();
      (void)opened->db->Close();  // the new handle only; the hub keeps its state
      if (was_closed) return Fail(ErrClosed);
      return {};
    }
    int64_t seq = opened->max_seq;
    for (ItemPtr& item : ring_) {
      auto renumbered = std::make_shared<Item>(*item);
      renumbered->entry.Seq = ++seq;
      item = std::move(renumbered);
    }
    seq_ = seq;
    boot_seq_ = opened->max_seq + 1;
    persisted_ = true;
    // Queued under the same lock as the renumbering, before any entry logged
    // after it, so the queue stays in sequence order.
    queue_.clear();
    for (const ItemPtr& item : ring_) OfferLocked(item);
    db_ = std::move(opened->db);
    flusher_ = std::jthread([this](std::stop_token stop) { FlushLoop(std::move(stop)); });
  }
  RetainLocked(true);
  return {};
}

void Hub::FlushLoop(std::stop_token stop) {
  using Steady = std::chrono::steady_clock;
  auto next_tick = Steady::now() + kFlushTick;
  bool stored_since_tick = false;
  bool cached = false;  // pages of stored batches may sit in the connection's cache
  for (;;) {
    bool queued = false;
    {
      std::unique_lock lock(mu_);
      queued = wake_.wait_until(lock, stop, next_tick, [this] { return !queue_.empty(); });
    }
    if (stop.stop_requested()) {
      std::lock_guard db_lock(db_mu_);
      StoreQueuedLocked(kEverything);
      return;
    }
    if (queued) {
      std::lock_guard db_lock(db_mu_);
      StoreQueuedLocked(kBatchSize);
      stored_since_tick = true;
      cached = true;
    }
    // Checked on every round, so a steady stream of entries does not starve
    // the retention tick.
    if (Steady::now() >= next_tick) {
      Retain(false);
      // A tick without entries ends a burst (a large rescan logs a line per
      // file): the pages it cached, and the entries freed after storing,
      // would otherwise stay resident for the service's whole quiet time.
      if (cached && !stored_since_tick) {
        {
          std::lock_guard db_lock(db_mu_);
          if (db_) db_->ReleaseMemory();
        }
        ReturnFreeMemory();
        cached = false;
      }
      stored_since_tick = false;
      next_tick = Steady::now() + kFlushTick;
    }
  }
}

void Hub::StoreQueuedLocked(size_t max) {
  std::vector<ItemPtr> batch;
  {
    std::lock_guard lock(mu_);
    const auto end = queue_.begin() + static_cast<std::ptrdiff_t>(std::min(max, queue_.size()));
    batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(end));
    queue_.erase(queue_.begin(), end);
  }
  StoreBatchLocked(batch);
}

void Hub::StoreBatchLocked(const std::vector<ItemPtr>& batch) {
  if (batch.empty() || db_ == nullptr) return;
  // An entry made before a Clear is never stored after it.
  const int64_t gen = gen_.load();
  std::vector<const Entry*> kept;
  kept.reserve(batch.size());
  for (const ItemPtr& item : batch) {
    if (item->gen == gen) kept.push_back(&item->entry);
  }
  if (kept.empty()) return;
  // Another process on the same file (a second instance, a desktop window
  // beside a service) numbers its entries from the same start: rather than
  // lose the batch to a clash, this hub's unstored entries move after the
  // stored ones, and its numbering goes on from there.
  auto renumber = [this, first = kept.front()->Seq, &kept](int64_t stored_max) {
    const int64_t shift = stored_max + 1 - first;
    auto moved = [&](const ItemPtr& item) {
      if (item->entry.Seq < first) return item;
      auto copy = std::make_shared<Item>(*item);
      copy->entry.Seq += shift;
      return ItemPtr(std::move(copy));
    };
    {
      std::lock_guard lock(mu_);
      for (ItemPtr& item : ring_) item = moved(item);
      for (ItemPtr& item : queue_) item = moved(item);
      seq_ += shift;
      if (boot_seq_ >= first) boot_seq_ += shift;
    }
    std::vector<Entry> out;
    out.reserve(kept.size());
    for (const Entry* e : kept) {
      out.push_back(*e);
      out.back().Seq += shift;
    }
    return out;
  };
  auto stored = db_->Store(kept, before_commit_, renumber);
  if (!stored) WriteError(Sprintf(StoreFailureFormat(stored.error().stage), kept.size(), stored.error().cause));
}

void Hub::Retain(bool force) {
  std::lock_guard db_lock(db_mu_);
  RetainLocked(force);
}

void Hub::RetainLocked(bool force) {
  if (db_ == nullptr) return;
  const TimePoint now = clock_.Now();
  {
    std::lock_guard lock(mu_);
    if (!force && now - last_retain_ < kRetentionInterval) return;
    last_retain_ = now;
  }
  if (auto r = db_->DeleteBeyondNewest(kKeepRows); !r) {
    WriteError(Sprintf("[logstore] 按条数清理失败: %v\n", r.error()));
  }
  if (auto r = db_->DeleteOlderThan(UnixMillis(now - kKeepAge)); !r) {
    WriteError(Sprintf("[logstore] 按时效清理失败: %v\n", r.error()));
  }
}

void Hub::WriteError(const std::string& line) { (void)errors_->Write(line); }

Page Hub::QueryStored(const Filter& filter, Page page) {
  std::unique_lock db_lock(db_mu_);
  if (db_ == nullptr) {  // closed since Query looked
    db_lock.unlock();
    return QueryRing(filter, std::move(page));
  }
  // Under the connection lock, so no batch taken earlier is still on its
  // way: every entry up to the largest stored number is in the file.
  StoreQueuedLocked(kEverything);

  auto tx = db_->BeginRead();
  if (!tx) return page;
  auto counts = db_->CountByLevel(filter);
  if (!counts) return page;
  page.Counts = std::move(*counts);
  auto total = db_->Count(filter);
  if (!total) return page;
  page.Total = *total;
  auto max_seq = db_->MaxSeq();
  if (!max_seq) return page;
  auto rows = db_->Newest(filter, static_cast<int64_t>(filter.Limit) + filter.Offset);
  if (!rows) return page;

  const std::vector<ItemPtr> ring = RingCopy();
  const Matcher matcher(filter);
  std::vector<const Entry*> merged;
  for (size_t i = ring.size(); i-- > 0 && ring[i]->entry.Seq > *max_seq;) {
    const Matcher::Match m = matcher.Test(ring[i]->entry);
    if (m.without_levels) ++page.Counts[ring[i]->entry.Level];
    if (m.whole) {
      ++page.Total;
      merged.push_back(&ring[i]->entry);
    }
  }
  for (const Entry& row : *rows) merged.push_back(&row);
  const size_t begin = std::min(merged.size(), static_cast<size_t>(filter.Offset));
  const size_t end = std::min(merged.size(), begin + static_cast<size_t>(filter.Limit));
  for (size_t i = begin; i < end; ++i) page.Logs.push_back(*merged[i]);
  return page;
}

Result<void> Hub::Export(log::Writer& out, const Filter& filter) {
  std::string buf;
  auto emit = [&](const Entry& e) -> Result<void> {
    AppendExportLine(buf, e);
    if (buf.size() < kExportChunk) return {};
    Result<void> r = out.Write(buf);
    buf.clear();
    return r;
  };
  const Matcher matcher(filter);
  auto emit_ring_after = [&](int64_t after) -> Result<void> {
    for (const ItemPtr& item : RingCopy()) {
      if (item->entry.Seq <= after || !matcher.Test(item->entry).whole) continue;
      if (auto r = emit(item->entry); !r) return r;
    }
    return {};
  };

  int64_t stored_max = 0;
  {
    std::lock_guard db_lock(db_mu_);
    if (db_ != nullptr) {
      // The queue may hold entries the ring no longer has (it is twice as
      // long), so it is stored first, as for a query.
      StoreQueuedLocked(kEverything);
      auto tx = db_->BeginRead();
      if (!tx) return Fail(Errorf("查询待导出日志: %w", tx.error()));
      auto max_seq = db_->MaxSeq();
      if (!max_seq) return Fail(max_seq.error());
      stored_max = *max_seq;
      if (auto r = db_->ForEachOldestFirst(filter, emit); !r) return r;
      if (auto r = emit_ring_after(stored_max); !r) return r;
      if (!buf.empty()) return out.Write(buf);
      return {};
    }
  }
  if (auto r = emit_ring_after(0); !r) return r;
  if (!buf.empty()) return out.Write(buf);
  return {};
}

Result<void> Hub::Clear() {
  gen_.fetch_add(1);
  {
    std::lock_guard lock(mu_);
    ring_.clear();
    queue_.clear();
  }
  std::lock_guard db_lock(db_mu_);
  if (db_ == nullptr) return {};
  if (auto r = db_->DeleteAll(); !r) return Fail(Errorf("清空引擎日志库: %w", r.error()));
  return {};
}

Result<void> Hub::Close() {
  std::jthread flusher;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;  // from now on records are ignored
    flusher = std::move(flusher_);
  }
  if (flusher.joinable()) {
    flusher.request_stop();
    flusher.join();  // it stores what was waiting before it ends
    Retain(true);
  }
  {
    std::lock_guard lock(mu_);
    persisted_ = false;
  }
  std::unique_ptr<internal::LogDb> db;
  {
    std::lock_guard db_lock(db_mu_);
    db = std::move(db_);
  }
  if (db == nullptr) return {};
  return db->Close();
}

}  // namespace tavik::logstore
