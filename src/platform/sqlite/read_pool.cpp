#include "platform/sqlite/read_pool.h"

#include <algorithm>
#include <utility>

namespace tavik::sqlite {

ReadPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}

ReadPool::Lease& ReadPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Return();
    pool_ = std::exchange(other.pool_, nullptr);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

ReadPool::Lease::~Lease() { Return(); }

void ReadPool::Lease::Return() {
  if (pool_ == nullptr || conn_ == nullptr) return;
  std::exchange(pool_, nullptr)->Give(std::move(conn_));
}

ReadPool::ReadPool(std::string path, ReadPoolOptions options)
    : path_(std::move(path)), options_(std::move(options)) {}

ReadPool::~ReadPool() = default;

Result<ReadPool::Lease> ReadPool::Acquire() { return Acquire(Context()); }

Result<ReadPool::Lease> ReadPool::Acquire(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  const int limit = std::max(options_.size, 1);
  std::unique_lock lock(mu_);
  auto available = [&] { return !idle_.empty() || open_ < limit; };
  bool waited = false;
  std::chrono::nanoseconds wait_time{0};
  bool got = true;
  if (!available()) {
    waited = true;
    const auto start = std::chrono::steady_clock::now();
    got = ctx.deadline() ? given_back_.wait_until(lock, ctx.token(), *ctx.deadline(), available)
                         : given_back_.wait(lock, ctx.token(), available);
    wait_time = std::chrono::steady_clock::now() - start;
    waited_ += wait_time;
  }
  // Decided under the lock: an idle connection, or a reserved place for a
  // new one.
  std::unique_ptr<Connection> conn;
  bool reserved = false;
  if (got && !idle_.empty()) {
    conn = std::move(idle_.back());
    idle_.pop_back();
  } else if (got) {
    ++open_;
    reserved = true;
  }
  lock.unlock();

  if (waited && options_.on_wait) options_.on_wait(wait_time);
  if (!got) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(ErrDeadlineExceeded);
  }
  if (reserved) return OpenNew();
  return Lease(this, std::move(conn));
}

Result<ReadPool::Lease> ReadPool::OpenNew() {
  // Opening touches the file system; it runs outside the lock, its place
  // already counted in open_.
  OpenOptions open;
  open.mode = OpenMode::kQueryOnly;
  open.foreign_keys = options_.foreign_keys;
  open.busy_timeout = options_.busy_timeout;
  open.cache_kib = options_.cache_kib;
  Result<Connection> conn = Connection::Open(path_, open);
  if (!conn) {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    given_back_.notify_one();  // a waiter may open one in its place
    return Fail(conn.error());
  }
  return Lease(this, std::make_unique<Connection>(std::move(*conn)));
}

void ReadPool::ReleaseIdleMemory() {
  std::lock_guard lock(mu_);
  for (const std::unique_ptr<Connection>& conn : idle_) conn->ReleaseMemory();
}

void ReadPool::Give(std::unique_ptr<Connection> conn) {
  if (!conn->is_open()) {
    // Closed by its user: its place is free for a new one.
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    given_back_.notify_one();
    return;
  }
  if (conn->InTransaction()) {
    // A lease that ended mid-transaction; the rollback of a read cannot
    // fail in a way the next reader would notice.
    (void)conn->Exec("ROLLBACK");
  }
  {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(conn));
  }
  given_back_.notify_one();
}

std::chrono::nanoseconds ReadPool::TotalWait() const {
  std::lock_guard lock(mu_);
  return waited_;
}

}  // namespace tavik::sqlite
