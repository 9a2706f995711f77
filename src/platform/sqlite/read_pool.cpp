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
  // Taken at once only with nobody waiting: a newcomer never goes ahead of
  // those already in line.
  if (waiters_.empty() && !idle_.empty()) {
    std::unique_ptr<Connection> conn = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(conn));
  }
  if (waiters_.empty() && open_ < limit) {
    ++open_;
    lock.unlock();
    return OpenNew();
  }
  Waiter me;
  waiters_.push_back(&me);
  const auto start = std::chrono::steady_clock::now();
  auto handed = [&] { return me.handed; };
  const bool got = ctx.deadline() ? me.handed_over.wait_until(lock, ctx.token(), *ctx.deadline(), handed)
                                  : me.handed_over.wait(lock, ctx.token(), handed);
  const std::chrono::nanoseconds wait_time = std::chrono::steady_clock::now() - start;
  waited_ += wait_time;
  // Not handed anything, so still in line.
  if (!got) waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
  lock.unlock();

  if (options_.on_wait) options_.on_wait(wait_time);
  if (!got) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(ErrDeadlineExceeded);
  }
  if (me.conn) return Lease(this, std::move(me.conn));
  return OpenNew();
}

bool ReadPool::HandToWaiterLocked(std::unique_ptr<Connection>& conn) {
  if (waiters_.empty()) return false;
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->conn = std::move(conn);
  next->handed = true;
  // Under the lock: the waiter's stack frame lives until it has it again.
  next->handed_over.notify_one();
  return true;
}

void ReadPool::FreePlace() {
  std::lock_guard lock(mu_);
  std::unique_ptr<Connection> none;
  if (!HandToWaiterLocked(none)) --open_;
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
    FreePlace();  // the next in line may open one in its place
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
    FreePlace();
    return;
  }
  if (conn->InTransaction()) {
    // A lease that ended mid-transaction; the rollback of a read cannot
    // fail in a way the next reader would notice.
    (void)conn->Exec("ROLLBACK");
  }
  std::lock_guard lock(mu_);
  if (!HandToWaiterLocked(conn)) idle_.push_back(std::move(conn));
}

size_t ReadPool::WaitingForTesting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

std::chrono::nanoseconds ReadPool::TotalWait() const {
  std::lock_guard lock(mu_);
  return waited_;
}

}  // namespace tavik::sqlite
