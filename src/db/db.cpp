#include "db/db.h"

#include <sched.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <set>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/file.h"
#include "base/free_memory.h"
#include "base/format.h"
#include "base/path.h"
#include "db/internal/connections.h"
#include "db/internal/keyword_rank.h"
#include "db/internal/schema.h"
#include "db/internal/tx.h"
#include "db/internal/video_rows.h"
#include "obs/metrics.h"
#include "platform/log/logger.h"
#include "platform/sqlite/error.h"
#include "platform/sqlite/transaction.h"

namespace tavik::db {

std::string IndexDBPath(std::string_view folder) { return path::Join({folder, ".tavik", "index.db"}); }

std::string VectorsDBPath(std::string_view folder) {
  return path::Join({folder, ".tavik", "vectors.db"});
}

std::string FramesDir(std::string_view folder) { return path::Join({folder, ".tavik", "frames"}); }

namespace internal {

int readPoolSize(int processors) { return std::clamp(processors, 4, 16); }

// Each reader's page cache. SQLite's 2 MiB holds less than the video table
// and its indexes of a catalogue of some thousands of videos, so every list
// and listing fingerprint would read the file again through system calls;
// the pages are taken only as a catalogue's reads need them.
constexpr int kReaderCacheKiB = 8 * 1024;

int availableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  // More processors than a cpu_set_t holds: far above the pool's limit anyway.
  return static_cast<int>(std::thread::hardware_concurrency());
}

// The open handles of the process, for the two wait gauges. Never destroyed,
// so a gauge read during exit finds it intact.
struct OpenCatalogues {
  std::mutex mu;  // guards handles; no other lock is taken under it
  std::set<const DB*> handles;

  static OpenCatalogues& Get() {
    static auto* set = new OpenCatalogues;
    return *set;
  }
  void Add(const DB* db) {
    std::lock_guard lock(mu);
    handles.insert(db);
  }
  void Remove(const DB* db) {
    std::lock_guard lock(mu);
    handles.erase(db);
  }
  double WaitTotal(double (DB::*wait)() const) {
    std::lock_guard lock(mu);
    double total = 0;
    for (const DB* db : handles) total += (db->*wait)();
    return total;
  }
  double WriteWait() { return WaitTotal(&DB::WriteWaitSeconds); }
  double ReadWait() { return WaitTotal(&DB::ReadWaitSeconds); }
};

}  // namespace internal

namespace {

[[maybe_unused]] const bool kWaitGaugesRegistered = [] {
  obs::defaultRegistry().GaugeFunc(
      "tavik_db_write_wait_seconds_total",
      "写连接累计等待秒数（全部目录库合计，用 rate() 观察争用）",
      [] { return internal::OpenCatalogues::Get().WriteWait(); });
  obs::defaultRegistry().GaugeFunc(
      "tavik_db_read_wait_seconds_total", "读连接池累计等待秒数（全部目录库合计）",
      [] { return internal::OpenCatalogues::Get().ReadWait(); });
  return true;
}();

double Seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

Error Worded(std::string_view format, const Error& cause) {
  return format.empty() ? cause : Errorf(format, cause);
}

}  // namespace

Result<std::unique_ptr<DB>> DB::Open(const std::string& path) { return open(path, openMode::kCreate); }

Result<std::unique_ptr<DB>> DB::OpenExisting(const std::string& path) { return open(path, openMode::kExisting); }

Result<std::unique_ptr<DB>> DB::OpenInFolder(std::string_view folder) {
  return open(IndexDBPath(folder), openMode::kCreateInFolder);
}

Result<std::unique_ptr<DB>> DB::open(const std::string& path, openMode mode) {
  const bool create = mode != openMode::kExisting;
  // An absolute path, and no URI form: SQLite here parses names beginning
  // "file:" as URIs, and folder names come from outside, so a relative
  // "file:x?mode=ro" must stay a file name.
  auto abs = path::Abs(path);
  if (!abs) return Fail(Errorf("打开索引库 %s: %w", path, abs.error()));
  if (create) {
    const std::string dir = path::Dir(*abs);
    // In a folder only the data directory is made: SQLite makes no
    // directory, so a folder that goes after this is not made again either.
    auto made = mode == openMode::kCreateInFolder ? MakeDirsBelow(path::Dir(dir), dir, 0755) : MakeDirs(dir, 0755);
    if (!made) return Fail(Errorf("创建索引目录 %s: %w", dir, made.error()));
  } else if (struct stat st {}; ::stat(abs->c_str(), &st) != 0) {
    // Said first, with the OS's own code, so that IsNotExist sees it; the
    // open below would fail too, but with SQLite's less telling one.
    return Fail(Errorf("打开索引库 %s: %w", *abs, Error::FromErrno("stat", *abs, errno)));
  }

  sqlite::OpenOptions options;
  options.mode = create ? sqlite::OpenMode::kReadWriteCreate : sqlite::OpenMode::kReadWrite;
  options.foreign_keys = true;
  auto writer = sqlite::Connection::Open(*abs, options);
  if (!writer) {
    // The connection runs the journal pragma first; a file that opened and
    // then failed there (not a database, a broken first page, a lock) is
    // reported as that statement's failure.
    if (sqlite::IsOpenFailure(writer.error())) {
      return Fail(Errorf("打开索引库 %s: %w", *abs, writer.error()));
    }
    return Fail(Errorf("执行 %s: %w", "PRAGMA journal_mode=WAL", writer.error()));
  }

  auto warnings = internal::migrate(*writer);
  if (!warnings) return Fail(warnings.error());
  for (const std::string& warning : *warnings) log::Printf("tavik: %s：%s", *abs, warning);

  std::unique_ptr<DB> db(new DB(*abs, std::move(*writer),
                                internal::readPoolSize(internal::availableProcessors()),
                                std::move(*warnings)));
  internal::OpenCatalogues::Get().Add(db.get());
  return db;
}

DB::DB(std::string path, sqlite::Connection writer, int read_pool_size,
       std::vector<std::string> warnings)
    : path_(std::move(path)),
      warnings_(std::move(warnings)),
      read_pool_size_(read_pool_size),
      readers_(std::make_unique<sqlite::ReadPool>(
          path_, sqlite::ReadPoolOptions{
                     .size = read_pool_size, .foreign_keys = true, .cache_kib = internal::kReaderCacheKiB})),
      ranker_(std::make_unique<internal::KeywordRanker>()),
      writer_(std::move(writer)),
      clock_(&SystemClock()) {}

DB::~DB() { (void)Close(); }

Result<void> DB::Close() {
  // Out of the set first: a gauge being read must not meet a closing pool.
  internal::OpenCatalogues::Get().Remove(this);
  {
    std::unique_lock lock(reads_mu_);
    reads_closed_ = true;
    reads_done_.wait(lock, [&] { return reads_running_ == 0; });
  }
  // No Read holds the pool now, and none gets past reads_closed_.
  readers_.reset();
  Result<void> closed = [&] {
    std::lock_guard lock(writer_mu_);
    writer_closed_ = true;
    return writer_.Close();
  }();
  {
    std::lock_guard lock(counts_mu_);
    counts_.reset();
  }
  // A handle closes at the end of a folder's task, whose pages, listings
  // and snapshots were freed into the arena of the thread that ran it.
  ReturnFreeMemory();
  return closed;
}

void DB::ReleaseMemory() {
  {
    std::lock_guard lock(reads_mu_);
    if (!reads_closed_) readers_->ReleaseIdleMemory();
  }
  {
    std::unique_lock lock(writer_mu_, std::try_to_lock);
    if (lock.owns_lock() && !writer_closed_) writer_.ReleaseMemory();
  }
  ReturnFreeMemory();
}

bool DB::Closed() const {
  std::lock_guard lock(reads_mu_);
  return reads_closed_;
}

void DB::SetClockForTesting(const Clock& clock) {
  std::lock_guard lock(writer_mu_);
  clock_ = &clock;
}

double DB::WriteWaitSeconds() const { return Seconds(std::chrono::nanoseconds(writer_wait_ns_.load())); }

double DB::ReadWaitSeconds() const { return readers_ ? Seconds(readers_->TotalWait()) : 0; }

std::unique_lock<std::mutex> DB::LockWriter() {
  std::unique_lock lock(writer_mu_, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  ++writers_waiting_;
  const auto start = std::chrono::steady_clock::now();
  lock.lock();
  writer_wait_ns_ += (std::chrono::steady_clock::now() - start).count();
  --writers_waiting_;
  return lock;
}

Result<void> DB::Write(const std::function<Result<void>(internal::Tx&)>& fn, TxMessages messages) {
  auto lock = LockWriter();
  if (writer_closed_) return Fail(ErrClosed);
  // IMMEDIATE: another handle's writer makes this wait at BEGIN (busy
  // time-out), where a deferred transaction that read first would fail at
  // its first write without waiting.
  auto tx = sqlite::Transaction::Begin(writer_, sqlite::TxKind::kImmediate);
  if (!tx) return Fail(Worded(messages.begin, tx.error()));
  internal::Tx unit(writer_, *clock_);
  if (auto r = fn(unit); !r) return r;
  if (auto r = internal::flushListChange(unit); !r) return r;
  if (auto r = tx->Commit(); !r) return Fail(Worded(messages.commit, r.error()));
  noteContentWrites(unit);
  return {};
}

std::optional<int64_t> DB::WriterDataVersion() const {
  // The writer is the one connection that lives as long as the handle, so
  // its data_version moves exactly when another connection commits. Never
  // waited for: a read must not queue behind a unit of work, so a busy
  // writer gives no version and the caller reads afresh.
  auto* self = const_cast<DB*>(this);
  std::unique_lock lock(self->writer_mu_, std::try_to_lock);
  if (!lock.owns_lock() || writer_closed_) return std::nullopt;
  auto st = self->writer_.PrepareCached("PRAGMA data_version");
  if (!st) return std::nullopt;
  auto row = st->Step();
  if (!row || !*row) return std::nullopt;
  const int64_t version = st->ColumnInt64(0);
  st->Reset();
  return version;
}

Result<void> DB::WriteStatement(const std::function<Result<void>(sqlite::Connection&)>& fn) {
  auto lock = LockWriter();
  if (writer_closed_) return Fail(ErrClosed);
  return fn(writer_);
}

Result<void> DB::Read(const std::function<Result<void>(sqlite::Connection&)>& fn) const {
  {
    std::lock_guard lock(reads_mu_);
    if (reads_closed_) return Fail(ErrClosed);
    ++reads_running_;
  }
  Result<void> r = [&]() -> Result<void> {
    auto lease = readers_->Acquire();
    if (!lease) return Fail(Errorf("打开索引库只读连接 %s: %w", path_, lease.error()));
    // One read transaction around the whole read. Outside one, SQLite takes
    // a process-wide mutex each time a statement ends (for unlock-notify
    // callbacks), and a ranked full-text query ends a nested statement per
    // matching row, so concurrent searches of every catalogue queue on it.
    // Every statement of the read also sees one snapshot.
    auto tx = sqlite::Transaction::Begin(**lease);
    if (!tx) return Fail(tx.error());
    if (Result<void> r = fn(**lease); !r) return r;
    return tx->Commit();
  }();
  {
    std::lock_guard lock(reads_mu_);
    if (--reads_running_ == 0) reads_done_.notify_all();
  }
  return r;
}

}  // namespace tavik::db
