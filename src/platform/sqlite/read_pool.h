// ReadPool: up to N query-only connections on one file, beside the file's
// single writer.
//
//   sqlite::ReadPool readers(path, {.size = 8, .foreign_keys = true});
//   auto lease = readers.Acquire(ctx);
//   if (!lease) return Fail(lease.error());       // ErrCanceled while waiting, or open failed
//   auto st = (*lease)->PrepareCached("SELECT ...");
//
// Connections are opened on demand, the first time no idle one is left and
// fewer than `size` are open, and kept open between leases. Each is opened
// in OpenMode::kQueryOnly (every write fails with SQLite's read-only error)
// with the usual settings, so with WAL its reads see the last committed
// state without waiting for a write in progress. When all `size` are leased,
// Acquire blocks until one comes back or `ctx` ends. Waiters are served in
// the order they came: a connection given back goes straight to the one
// that has waited longest, never to a caller that arrived after it, so under
// a crowd of readers no one waits behind many later ones. The time callers
// spend blocked there is added up (TotalWait) and reported to `on_wait`.
//
// Thread-safe. A Lease is used by one thread at a time; it and the
// Statements made from its connection must be destroyed before the pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/sqlite/connection.h"

namespace tavik::sqlite {

struct ReadPoolOptions {
  int size = 4;  // at least 1
  bool foreign_keys = false;
  std::chrono::milliseconds busy_timeout = kBusyTimeout;
  int cache_kib = 0;  // each connection's page cache, as in OpenOptions
  // Called after every Acquire that had to wait (also one that then gave
  // up), with the time it waited, on the acquiring thread, outside the
  // pool's lock.
  std::function<void(std::chrono::nanoseconds waited)> on_wait = nullptr;
};

class ReadPool {
 public:
  // A connection lent out; goes back to the pool when destroyed. One left
  // inside a transaction is rolled back first, so the next reader does not
  // inherit an old snapshot.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    friend class ReadPool;
    Lease(ReadPool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    void Return();

    ReadPool* pool_ = nullptr;
    std::unique_ptr<Connection> conn_;
  };

  // Opens nothing yet; a file that cannot be opened fails the Acquire that
  // tries.
  ReadPool(std::string path, ReadPoolOptions options);
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;
  // REQUIRES: no Lease outstanding.
  ~ReadPool();

  // An idle connection, a new one, or the next one given back. Fails with
  // ctx's error when it ends first, or with the open failure of a new
  // connection (its place is then free again).
  [[nodiscard]] Result<Lease> Acquire();
  [[nodiscard]] Result<Lease> Acquire(const Context& ctx);

  // Empties the page caches of the idle connections; leased ones keep
  // theirs.
  void ReleaseIdleMemory();

  // Total time Acquire callers have waited for a connection since the pool
  // was made.
  std::chrono::nanoseconds TotalWait() const;
  // Callers blocked in Acquire now.
  size_t WaitingForTesting() const;
  int size() const { return options_.size; }
  const std::string& path() const { return path_; }

 private:
  // A caller blocked in Acquire, on its own stack. What it is handed is set
  // under mu_ as it leaves the queue: a connection, or a place to open one
  // (conn still null).
  struct Waiter {
    std::condition_variable_any handed_over;
    bool handed = false;
    std::unique_ptr<Connection> conn;
  };

  void Give(std::unique_ptr<Connection> conn);
  // With mu_ held: gives the longest waiter `conn`, or with null the place
  // of a connection that is gone (it stays counted in open_); false when
  // nobody waits.
  bool HandToWaiterLocked(std::unique_ptr<Connection>& conn);
  // A place counted in open_ that will not be used after all.
  void FreePlace();
  [[nodiscard]] Result<Lease> OpenNew();

  const std::string path_;
  const ReadPoolOptions options_;

  mutable std::mutex mu_;  // guards what follows
  std::deque<Waiter*> waiters_;  // oldest first
  std::vector<std::unique_ptr<Connection>> idle_;  // only while nobody waits
  int open_ = 0;  // idle + leased + being opened; at most options_.size
  std::chrono::nanoseconds waited_{0};
};

}  // namespace tavik::sqlite
