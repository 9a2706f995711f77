// The state a Server shares between its threads (the acceptor, the
// watcher, the I/O threads, the hot set's waiters and the handlers), and
// the helpers more than one of its parts use. What each lock guards is said
// beside it. Only the server's own files include this.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http/internal/worker_pool.h"
#include "platform/http/server.h"

namespace tavik::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace internal {

// Threads beyond the connection limits, for the moment between a request
// ending and its thread going back to the pool.
constexpr size_t kPoolSlack = 16;
// Threads that wait for connections between requests: a connection costs
// one of them nothing but its place in their epoll set.
constexpr size_t kIoThreads = 2;
// After a reply, a connection waits this long among the recently served
// ones for its next request before going back to the I/O threads. Pool
// threads, as many as the CPUs, wait on all of them at once and serve
// whichever speak, so a busy client's requests cost no hand-over and a
// thread serves many connections without a switch between requests.
constexpr int kHotWaitMillis = 100;
// A waiter takes up to this many connections that spoke at once and serves
// them in turn, one wake-up for them all.
constexpr size_t kHotBatch = 8;
// Pool threads kept however long they idle, per CPU: the hot set's waiters
// and as many handlers again. Idle ones beyond that end after a while, so
// that a flood of slow requests leaves no crowd of threads behind.
constexpr size_t kKeptWorkersPerCpu = 2;
constexpr auto kWorkerLinger = std::chrono::seconds(30);
// Loopback connections told to go to make room that have not gone yet;
// past this many, a newcomer waits up to kEvictionWait for them first.
constexpr int kMaxEvicting = 16;
constexpr auto kEvictionWait = std::chrono::milliseconds(200);

inline std::string FormatEndpoint(const tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

// The CPUs this process may run on.
inline size_t UsableCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return static_cast<size_t>(std::max(1, CPU_COUNT(&cpus)));
}

// A deadline long past, for reads that take only what has come.
constexpr Clock::time_point kTakeWhatIsThere{};

inline int MillisUntil(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

// Elements that never move, so one thread may look one up while another
// adds more: chunk c holds kFirstChunk << c of them.
template <typename T>
class StableArray {
 public:
  StableArray() = default;
  StableArray(const StableArray&) = delete;
  StableArray& operator=(const StableArray&) = delete;
  ~StableArray() {
    for (auto& c : chunks_) delete[] c.load(std::memory_order_relaxed);
  }
  // REQUIRES: Reserve(i) happened before.
  T& operator[](size_t i) {
    auto [c, at] = Where(i);
    return chunks_[c].load(std::memory_order_acquire)[at];
  }
  // Makes element i exist; one thread at a time.
  void Reserve(size_t i) {
    const size_t c = Where(i).first;
    if (chunks_[c].load(std::memory_order_relaxed) == nullptr) {
      chunks_[c].store(new T[kFirstChunk << c], std::memory_order_release);
    }
  }

 private:
  static constexpr size_t kFirstChunk = 64;
  static std::pair<size_t, size_t> Where(size_t i) {
    const size_t j = i + kFirstChunk;
    const size_t c = static_cast<size_t>(std::bit_width(j)) - std::bit_width(kFirstChunk);
    return {c, j - (kFirstChunk << c)};
  }
  std::array<std::atomic<T*>, 40> chunks_{};
};

// The acceptor's spare descriptor (see ShedWithReserve).
inline int OpenReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

class Conn;

}  // namespace internal

struct Server::Impl {
  Impl(ServerOptions o, Handler h)
      : options(std::move(o)),
        handler(std::move(h)),
        hot_max_waiters(internal::UsableCpus()),
        pool(static_cast<size_t>(std::max(1, options.max_connections)) +
                 static_cast<size_t>(std::max(1, options.max_local_connections)) + internal::kPoolSlack,
             hot_max_waiters * internal::kKeptWorkersPerCpu, internal::kWorkerLinger) {
    for (size_t i = 0; i < internal::kIoThreads; ++i) {
      ios.push_back(std::make_unique<asio::io_context>(1));
      io_work.emplace_back(asio::make_work_guard(*ios.back()));
    }
  }

  ~Impl() {
    StopIo();
    for (int fd : {listen_fd, stop_accept_fd, stop_watch_fd, epoll_fd, hot_fd, stop_hot_fd, reserve_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Report(const Error& e) {
    if (options.on_error) options.on_error(e);
  }
  void AcceptLoop();
  // Out of descriptors: the reserve makes room to take the connections
  // waiting and answer them 503, rather than leave them hanging.
  void ShedWithReserve();
  void WatchLoop();
  // A pool thread's turn at waiting for the recently served connections;
  // returns when enough others wait, none is left or the server stops.
  void HotLoop();
  // Whether this thread should wait on the hot set now; counts it in if so.
  bool JoinHot();
  // Keeps someone waiting on the hot set while its waiters all run handlers
  // that take long.
  void HotGuard(std::stop_token stop);
  void ServeConnection(int fd, const tcp::endpoint& ep, std::string peer, bool local);
  // Counts a new connection from `peer` against the limits, making room
  // among loopback connections when they are all taken; false: refused.
  bool Admit(const std::string& peer, bool local);
  // Tells the local connection that has waited longest on its client to
  // go; false when each is being served. With mu held.
  bool EvictLocked();
  // Takes a closed connection off the books; with mu held.
  void Release(uint64_t id, const std::string& peer, bool local);
  void ReleaseSlot(uint32_t slot) { free_slots.push_back(slot); }
  // Lets the I/O threads run out of work and joins them.
  void StopIo() {
    io_work.clear();
    io_threads.clear();
  }

  const ServerOptions options;
  const Handler handler;
  std::string addr;
  uint16_t port = 0;
  int listen_fd = -1;
  int reserve_fd = -1;      // the acceptor's, given up to refuse connections when descriptors run out
  int stop_accept_fd = -1;  // eventfds that end the two loops
  int stop_watch_fd = -1;
  int epoll_fd = -1;        // connections, for their peers hanging up

  std::mutex mu;  // guards conns, next_id, shutting_down; `changed` waits on it
  std::condition_variable changed;
  std::unordered_map<uint64_t, internal::Conn*> conns;
  uint64_t next_id = 1;
  bool shutting_down = false;
  std::unordered_map<std::string, int> per_peer;  // open remote connections by IP
  int remote_open = 0;
  int local_open = 0;     // told to go or not
  int local_evicting = 0;  // told to go, not gone yet
  // Outside mu, so that requests do not queue on one lock. A handler that
  // ends while draining notifies `changed` under mu.
  std::atomic<size_t> active{0};      // handlers running
  std::atomic<bool> draining{false};  // shutting_down, readable without mu

  // Connections between requests shortly after a reply. Each connection
  // has a slot for its life; a slot's word is odd while the connection is
  // parked in it, and whoever turns it even (a waiter its socket woke, or
  // the guard once its time there ran out) owns the connection. So serving
  // a busy connection's next request takes no lock.
  struct HotSlot {
    std::atomic<uint64_t> word{0};  // odd: parked; word / 2 counts the parks
    std::atomic<Clock::rep> until{0};  // when a parked connection goes back
    // Its socket spoke while it was not parked, so the wake-up found
    // nobody to take it: whoever parks it next takes it back.
    std::atomic<bool> poked{false};
    std::shared_ptr<internal::Conn> conn;  // the parked connection; the owner's
  };
  // Takes the connection parked in a slot out of the hot set; null when
  // none is.
  std::shared_ptr<internal::Conn> Claim(size_t at);
  // Takes the connection parked in `slot` under `word` out of the hot set;
  // null when another thread did first.
  std::shared_ptr<internal::Conn> TakeOut(HotSlot& slot, uint64_t word) {
    if (!slot.word.compare_exchange_strong(word, word + 1)) return nullptr;
    hot_count.fetch_sub(1);
    return std::move(slot.conn);
  }
  // Takes out the connections whose turn has run out.
  void ExpireHot(std::vector<std::shared_ptr<internal::Conn>>& out);
  // The connections a waiter took out at once, which it serves in turn.
  // A handler that takes long would hold up the rest and keep its thread
  // counted among the waiters, so once a waiter has begun nothing new for a
  // tick, the guard counts it out and hands the rest to other threads.
  struct HotBatch {
    std::atomic<bool> used{false};  // by a waiter
    std::mutex mu;  // guards what follows
    std::array<std::shared_ptr<internal::Conn>, internal::kHotBatch> conns;  // [next, end) wait
    size_t next = 0;
    size_t end = 0;
    bool serving = false;  // its waiter is in a connection's turn
    bool counted_out = false;
    uint64_t begun = 0;  // turns begun so far
    uint64_t seen = 0;   // the guard's, at its last look
  };
  HotBatch& TakeBatch();
  // Serves what is left of a batch, in turn.
  void ServeBatch(HotBatch& batch);
  // Counts out waiters held up in a handler and hands on their batches.
  void RescueBatches();
  // A connection was parked: counts it and wakes the guard for the first.
  void Parked() {
    if (hot_count.fetch_add(1) == 0 && guard_asleep.load()) {
      std::lock_guard lock(hot_mu);
      hot_wake.notify_one();
    }
  }

  int hot_fd = -1;       // epoll of the hot connections' sockets
  int stop_hot_fd = -1;  // eventfd that ends every wait on hot_fd
  internal::StableArray<HotSlot> slots;
  std::vector<uint32_t> free_slots;  // under mu
  std::atomic<size_t> slots_made{0};  // written under mu
  std::atomic<size_t> hot_count{0};   // connections parked
  // Threads serving the hot set, waiting or in a turn, and those of them
  // waiting. As many as the CPUs, so that none waits for a CPU mid-batch.
  std::atomic<size_t> hot_waiters{0};
  std::atomic<size_t> hot_idle{0};
  const size_t hot_max_waiters;  // the CPUs the process may run on
  std::atomic<bool> hot_stopped{false};  // set under hot_mu
  std::atomic<bool> guard_asleep{false};
  std::mutex hot_mu;  // for hot_wake
  std::condition_variable hot_wake;  // HotGuard's, while the hot set is empty
  internal::StableArray<HotBatch> batches;
  std::atomic<size_t> batches_made{0};  // written under batches_mu
  std::mutex batches_mu;

  std::mutex shutdown_mu;  // serialises Shutdown
  bool shut = false;

  // Connections between requests wait in these, each on one thread; a
  // request whose head has come runs on the pool.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> io_work;
  size_t next_io = 0;  // the acceptor's only
  internal::WorkerPool pool;  // one thread per request being served
  std::vector<std::jthread> io_threads;
  std::jthread acceptor;
  std::jthread watcher;
  std::jthread hot_guard;
};

}  // namespace tavik::http
