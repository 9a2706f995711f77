// The engine log: the recent lines of the whole program as the configuration
// panel shows them, each with a sequence number, a time, a level and a text.
//
//   auto hub = logstore::EngineLogHub();
//   obs::SetupLogging(nullptr, {hub});                  // first thing in main
//   ...
//   if (auto r = hub->AttachDB(LogDBPath()); !r)        // at service start
//     log::Printf("⚠️  引擎日志库打开失败（日志仅保留在内存，重启即丢）: %v", r.error());
//   logstore::Page page = hub->Query({.Levels = {"error"}, .Limit = 50});
//   ...
//   (void)hub->Close();                                 // the very last step
//
// A Hub is a handler of the process logger. It takes every record of level
// info and above, keeps the newest kRingCapacity entries in memory and, once
// AttachDB has given it "logs.db", also queues each entry for a flush thread
// that stores them in batches. Queries, exports and clearing read and change
// memory and file together; after Close records are ignored and queries
// answer from memory.
//
//   in memory ──AttachDB──▶ attached (flush thread runs) ──Close──▶ closed
//       └───────────────────────Close─────────────────────────────▲
//
// Logging never waits for the disk: Handle formats the record, appends it to
// the ring and offers it to a queue of kQueueCapacity without waiting; an
// entry that finds the queue full stays in memory only. Sequence numbers rise
// over the process and, once attached, continue after the rows of earlier
// runs; Clear empties everything but never lowers them.
//
// Thread-safe: Handle from any number of threads, Query, Export and Clear
// from request threads, Close from the shut-down. Storage failures never
// reach a caller: the batch is dropped with one line on the error writer
// (standard error, not the process logger, so the log never feeds on its own
// failures). Must be owned by a shared_ptr (WithAttrs gives itself back).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "platform/json/record.h"
#include "platform/log/handler.h"
#include "platform/log/writer.h"

namespace tavik::logstore {

namespace internal {
class LogDb;
}  // namespace internal

// AttachDB on a closed hub.
inline const Error ErrClosed = Error::Sentinel("logstore: 已关闭");

inline constexpr size_t kRingCapacity = 2000;
inline constexpr size_t kQueueCapacity = 4096;
inline constexpr size_t kBatchSize = 200;
inline constexpr size_t kMaxMessageBytes = 8192;
// Appended to a message cut at kMaxMessageBytes (21 bytes).
inline constexpr std::string_view kCutMarker = "…（超长截断）";
inline constexpr int kDefaultLimit = 200;
inline constexpr int kMaxLimit = 1000;
inline constexpr int64_t kKeepRows = 10000;
inline constexpr std::chrono::hours kKeepAge{24 * 30};
inline constexpr std::chrono::hours kRetentionInterval{1};
inline constexpr std::chrono::seconds kFlushTick{1};

// One engine-log line.
struct Entry {
  int64_t Seq = 0;    // "seq"
  int64_t Ts = 0;     // "ts": milliseconds since the Unix epoch
  std::string Level;  // "level": "error", "warn" or "info"
  std::string Msg;    // "msg": with attributes, at most kMaxMessageBytes plus kCutMarker
  bool operator==(const Entry&) const = default;
};

// One page of Query.
struct Page {
  std::vector<Entry> Logs;                // "logs": newest first; never absent
  int64_t Total = 0;                      // "total": entries matching the whole filter
  std::map<std::string, int64_t> Counts;  // "counts": per level, the filter without its level part
  int64_t BootSeq = 0;                    // "boot_seq": first number of this run, 0 before any
  bool Persisted = false;                 // "persisted": attached at the moment of the query
};

struct Filter {
  std::vector<std::string> Levels = {};  // compared exactly; empty: every level
  std::string Q = {};               // substring regardless of case; empty: none
  int64_t SinceSeq = 0;             // above 0: only greater numbers
  int Limit = 0;                    // 0 or less: kDefaultLimit; capped at kMaxLimit
  int Offset = 0;                   // matching entries skipped from the newest; below 0: 0
};

BOOST_DESCRIBE_STRUCT(Entry, (), (Seq, Ts, Level, Msg))
BOOST_DESCRIBE_STRUCT(Page, (), (Logs, Total, Counts, BootSeq, Persisted))

inline json::FieldTable JsonFields(const Entry*) {
  return {{"Seq", {.name = "seq"}},
          {"Ts", {.name = "ts"}},
          {"Level", {.name = "level"}},
          {"Msg", {.name = "msg"}}};
}
inline json::FieldTable JsonFields(const Page*) {
  return {{"Logs", {.name = "logs"}},
          {"Total", {.name = "total"}},
          {"Counts", {.name = "counts"}},
          {"BootSeq", {.name = "boot_seq"}},
          {"Persisted", {.name = "persisted"}}};
}

struct HubOptions {
  // Wall clock for records without a time and for retention (it outlives
  // the hub); SystemClock() when null.
  Clock* clock = nullptr;
  // Where storage and retention failures are written; standard error when
  // null.
  std::shared_ptr<log::Writer> errors;
};

class Hub final : public log::Handler {
 public:
  explicit Hub(HubOptions options = {});
  // Closes when Close was not called (its failure is dropped).
  ~Hub() override;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // True for info and above.
  bool Enabled(log::Level level) const override;
  // Files the record as an entry; never fails.
  [[nodiscard]] Result<void> Handle(const log::Record& record) override;
  // Bound attributes and group names never reach the engine log: both give
  // the hub itself.
  [[nodiscard]] std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr> attrs) override;
  [[nodiscard]] std::shared_ptr<log::Handler> WithGroup(std::string_view name) override;

  // A page of the entries matching `filter`, from memory and, when
  // attached, from the file (everything still queued is stored first).
  // Never fails: a storage failure leaves the page partly filled.
  [[nodiscard]] Page Query(Filter filter);

  // Makes the hub persistent: creates the directory, opens and migrates
  // `path`, renumbers the entries in memory after the stored ones and starts
  // the flush thread. On failure the hub stays in memory, as it was.
  // ErrClosed after Close; a second call keeps the first file and succeeds.
  [[nodiscard]] Result<void> AttachDB(const std::string& path);

  // Removes every entry, in memory and stored. Numbering goes on.
  [[nodiscard]] Result<void> Clear();

  // Writes every entry matching `filter` (its Limit and Offset ignored),
  // oldest first, one line each: "2006-01-02 15:04:05 [错误] text\n" in local
  // time; like Query, it stores what is queued first. A failed write ends
  // the export with that failure.
  [[nodiscard]] Result<void> Export(log::Writer& out, const Filter& filter);

  // Ends persistence for good: stops the flush thread after it stored what
  // was waiting, runs a last retention pass and closes the file. Gives the
  // failure of closing the file; a second call does nothing.
  [[nodiscard]] Result<void> Close();

  // Runs a retention pass now, as the flush thread's tick (force false) or
  // as the attach and the close do (force true).
  void RetainForTesting(bool force) { Retain(force); }
  // Called under the connection lock with the first and last sequence
  // number of each batch, after its rows were written and before COMMIT.
  void SetBeforeCommitForTesting(std::function<void(int64_t first, int64_t last)> hook);

 private:
  struct Item;
  using ItemPtr = std::shared_ptr<const Item>;
  using TimePoint = std::chrono::system_clock::time_point;

  // Offers `item` to the queue without waiting. REQUIRES: mu_ held.
  void OfferLocked(ItemPtr item);
  std::vector<ItemPtr> RingCopy() const;
  Page QueryRing(const Filter& filter, Page page) const;
  Page QueryStored(const Filter& filter, Page page);

  void FlushLoop(std::stop_token stop);
  // Takes up to `max` queued entries and stores them as one batch.
  // REQUIRES: db_mu_ held, so batches land in the order they were taken.
  void StoreQueuedLocked(size_t max);
  void StoreBatchLocked(const std::vector<ItemPtr>& batch);
  void Retain(bool force);
  void RetainLocked(bool force);
  void WriteError(const std::string& line);

  Clock& clock_;
  const std::shared_ptr<log::Writer> errors_;
  std::atomic<int64_t> gen_{0};  // raised by Clear; read before mu_

  // The connection lock: held for each whole unit of database work (a batch
  // from taking it off the queue to its commit, a query, an export, a
  // retention pass, a clear). Taken before mu_, never while mu_ is held.
  std::mutex db_mu_;
  std::unique_ptr<internal::LogDb> db_;  // guarded by db_mu_
  std::function<void(int64_t, int64_t)> before_commit_;  // guarded by db_mu_

  // The hub lock: held only for short changes and reads of what follows.
  mutable std::mutex mu_;
  std::deque<ItemPtr> ring_;       // oldest first, at most kRingCapacity
  int64_t seq_ = 0;                // last number given out
  int64_t boot_seq_ = 0;
  bool closed_ = false;
  bool persisted_ = false;         // attached: new entries are queued too
  std::deque<ItemPtr> queue_;      // waiting for storage, at most kQueueCapacity
  TimePoint last_retain_{};        // start of the last retention pass
  std::condition_variable_any wake_;  // the queue became non-empty
  std::jthread flusher_;           // last: stopped and joined before the rest goes
};

// The process's one hub, made on first use; every caller gets the same one.
std::shared_ptr<Hub> EngineLogHub();

}  // namespace tavik::logstore
