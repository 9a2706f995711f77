#include "platform/http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "base/duration.h"
#include "base/format.h"
#include "platform/http/internal/server_response.h"
#include "platform/http/internal/worker_pool.h"

namespace tavik::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReadChunk = 16 * 1024;
// A handler that leaves more of a body unread than this costs the connection.
constexpr size_t kMaxDrain = 256 * 1024;
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// "0\r\n\r\n", the shortest whole chunked body.
constexpr size_t kMinChunkedBody = 5;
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
constexpr auto kHotGuardTick = std::chrono::milliseconds(1);
// A waiter takes up to this many connections that spoke at once and serves
// them in turn, one wake-up for them all.
constexpr size_t kHotBatch = 8;
// Pool threads kept however long they idle, per CPU: the hot set's waiters
// and as many handlers again. Idle ones beyond that end after a while, so
// that a flood of slow requests leaves no crowd of threads behind.
constexpr size_t kKeptWorkersPerCpu = 2;
constexpr auto kWorkerLinger = std::chrono::seconds(30);
// Of the descriptors the process may open, connections leave a quarter, at
// least this many, to the rest of it (catalogues, logs, children's pipes).
constexpr int64_t kMinOtherDescriptors = 32;
// Loopback connections told to go to make room that have not gone yet;
// past this many, a newcomer waits up to kEvictionWait for them first.
constexpr int kMaxEvicting = 16;
constexpr auto kEvictionWait = std::chrono::milliseconds(200);
// Accepting pauses this long after a shortage, doubling while it lasts.
constexpr auto kMinAcceptPause = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptPause = std::chrono::seconds(1);
constexpr auto kAcceptReportEvery = std::chrono::seconds(10);
// Waiting connections answered 503 through the reserve descriptor, per pause.
constexpr int kMaxShedPerPause = 256;
constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 34\r\n\r\n503 Service Unavailable: too busy\n";

std::string FormatEndpoint(const tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

// The CPUs this process may run on.
size_t UsableCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return static_cast<size_t>(std::max(1, CPU_COUNT(&cpus)));
}

// A deadline long past, for reads that take only what has come.
constexpr Clock::time_point kTakeWhatIsThere{};

int MillisUntil(std::optional<Clock::time_point> deadline) {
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

class Conn;

}  // namespace

struct Server::Impl {
  Impl(ServerOptions o, Handler h)
      : options(std::move(o)),
        handler(std::move(h)),
        hot_max_waiters(UsableCpus()),
        pool(static_cast<size_t>(std::max(1, options.max_connections)) +
                 static_cast<size_t>(std::max(1, options.max_local_connections)) + kPoolSlack,
             hot_max_waiters * kKeptWorkersPerCpu, kWorkerLinger) {
    for (size_t i = 0; i < kIoThreads; ++i) {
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
  std::unordered_map<uint64_t, Conn*> conns;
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
    std::shared_ptr<Conn> conn;  // the parked connection; the owner's
  };
  // Takes the connection parked in a slot out of the hot set; null when
  // none is.
  std::shared_ptr<Conn> Claim(size_t at);
  // Takes the connection parked in `slot` under `word` out of the hot set;
  // null when another thread did first.
  std::shared_ptr<Conn> TakeOut(HotSlot& slot, uint64_t word) {
    if (!slot.word.compare_exchange_strong(word, word + 1)) return nullptr;
    hot_count.fetch_sub(1);
    return std::move(slot.conn);
  }
  // Takes out the connections whose turn has run out.
  void ExpireHot(std::vector<std::shared_ptr<Conn>>& out);
  // The connections a waiter took out at once, which it serves in turn.
  // A handler that takes long would hold up the rest and keep its thread
  // counted among the waiters, so once a waiter has begun nothing new for a
  // tick, the guard counts it out and hands the rest to other threads.
  struct HotBatch {
    std::atomic<bool> used{false};  // by a waiter
    std::mutex mu;  // guards what follows
    std::array<std::shared_ptr<Conn>, kHotBatch> conns;  // [next, end) wait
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
  StableArray<HotSlot> slots;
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
  StableArray<HotBatch> batches;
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

namespace {

// A request parser that keeps the head in plain strings. Beast's own
// field container holds 16-bit offsets and throws on a field value past
// 64 KiB, which a request may well carry (the desktop window copies JSON
// bodies into a header); here only max_header_bytes bounds the head. The
// body goes straight into the reader's buffer, as with buffer_body.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  struct BodyBuffer {
    char* data = nullptr;
    size_t size = 0;
  };

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  int version() const { return version_; }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  // A Transfer-Encoding field came; chunked() says whether it ends in chunked.
  bool transfer_encoded() const { return transfer_encoded_; }
  BodyBuffer& body() { return body_; }

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       ErrorCode&) override {
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, boost::beast::string_view, int, ErrorCode&) override {}
  void on_field_impl(bhttp::field field, boost::beast::string_view name, boost::beast::string_view value,
                     ErrorCode&) override {
    transfer_encoded_ = transfer_encoded_ || field == bhttp::field::transfer_encoding;
    fields_.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  size_t on_body_impl(boost::beast::string_view piece, ErrorCode& ec) override { return Take(piece, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, ErrorCode&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view piece, ErrorCode& ec) override {
    return Take(piece, ec);
  }
  void on_finish_impl(ErrorCode&) override {}

  size_t Take(boost::beast::string_view piece, ErrorCode& ec) {
    if (body_.data == nullptr) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    const size_t n = std::min(body_.size, piece.size());
    std::memcpy(body_.data, piece.data(), n);
    body_.data += n;
    body_.size -= n;
    if (n < piece.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  std::string method_;
  std::string target_;
  int version_ = 11;
  std::vector<std::pair<std::string, std::string>> fields_;
  bool transfer_encoded_ = false;
  BodyBuffer body_;
};

// One client connection. Between requests it waits on an I/O thread with
// no thread of its own, reading the next request's head as it comes; once
// the head is whole, a pool thread runs the handler, which reads the body
// itself, sends the reply, and serves the requests that follow promptly
// before the connection goes back to waiting. Other threads only touch what
// the "shared" members say, under state_mu_ (or Impl::mu, which keeps it
// registered).
//
//   AwaitHead --head--> Run: Handle --reply--> (next head soon?) --> Handle
//      |   ^                      |                    |no
//      |   +----------------------+--------------------+
//      +--idle time-out, EOF, shutdown               +--close requested, error,
//      +--head time-out: 408; malformed: 400           body too long to skip
//      v                                               v
//    Linger ------------------------------------------> closed
//
// At any time the connection belongs to one thread: its I/O thread while it
// waits, else the pool thread serving it; each hands it to the other.
class Conn final : public internal::ResponseSink, public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl& srv, asio::io_context& io, const tcp& protocol, int fd, uint64_t id, uint32_t slot,
       std::string remote, std::string peer, bool local)
      : srv_(srv),
        io_(io),
        protocol_(protocol),
        sock_(io),
        timer_(io),
        fd_(fd),
        id_(id),
        slot_(slot),
        remote_(std::move(remote)),
        peer_(std::move(peer)),
        local_(local) {}

  // Takes over the socket (the connection closes it) and starts waiting
  // for the first request.
  void Start() {
    asio::post(io_, [self = shared_from_this()] {
      if (!self->Attach()) return;
      self->NewRequest();
      self->AwaitHead();
    });
  }

  // From the watcher and Shutdown, with Impl::mu held. They return the
  // running request's cancellation, which the caller fires once it holds no
  // lock: stop callbacks are the handler's code.
  std::optional<CancelSource> PeerGone() {
    peer_gone_ = true;
    std::lock_guard lock(state_mu_);
    return cancel_;
  }
  std::optional<CancelSource> BeginShutdown() {
    // Sequentially consistent with SetIdle's pair: a connection going idle
    // either sees closing_ or is seen idle here.
    closing_ = true;
    // A connection between requests wakes up to find its input ended.
    if (idle_) ::shutdown(fd_, SHUT_RD);
    std::lock_guard lock(state_mu_);
    return cancel_;
  }
  void ForceClose() {
    closing_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  // For making room among loopback connections, with Impl::mu held: since
  // when it has waited on its client (idle, or for a head or a body to
  // come, or for a reply to be read); nothing while its request is being
  // served or once it has been told to go.
  std::optional<Clock::rep> WaitingSince() const {
    if (!local_ || evicted_ || closing_ || busy_.load(std::memory_order_relaxed)) return std::nullopt;
    return waiting_since_.load(std::memory_order_relaxed);
  }
  void Evict() {
    evicted_ = true;
    ForceClose();
  }
  bool evicted() const { return evicted_; }

  Result<void> Send(std::span<const std::string_view> pieces) override {
    if (broken_) return Fail(ErrConnectionClosed);
    std::array<iovec, 8> iov;
    size_t n = 0;
    for (std::string_view p : pieces) {
      if (!p.empty()) iov[n++] = iovec{const_cast<char*>(p.data()), p.size()};
    }
    size_t at = 0;
    while (at < n) {
      msghdr msg{};
      msg.msg_iov = iov.data() + at;
      msg.msg_iovlen = n - at;
      ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // Replies have no time-out: wait as long as the client reads.
          WaitingOnClient waiting(busy_);
          pollfd p{fd_, POLLOUT, 0};
          if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        }
        Broken();
        return Fail(ErrConnectionClosed);
      }
      auto left = static_cast<size_t>(sent);
      while (at < n && left >= iov[at].iov_len) left -= iov[at++].iov_len;
      if (at < n) {
        iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
        iov[at].iov_len -= left;
      }
    }
    return {};
  }

  void Finish(std::string last, bool keep_alive) override {
    keep_alive_ = keep_alive_ && keep_alive;
    if (!last.empty()) {
      std::string_view piece = last;
      (void)Send(std::span<const std::string_view>(&piece, 1));
    }
  }

  bool Closing() const override { return closing_ || srv_.draining.load(std::memory_order_relaxed); }
  bool BodyPending() const override { return !parser_->is_done(); }

  // The body's clock starts when its head has been read (or 100 Continue
  // sent); reading fails once it falls behind.
  void StartBodyClock() {
    body_start_ = Clock::now();
    body_bytes_ = 0;
  }
  Clock::time_point BodyDeadline() const {
    const auto& o = srv_.options;
    const size_t rate = std::max<size_t>(o.min_body_rate, 1);
    const auto earned = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(body_bytes_) / static_cast<double>(rate)));
    return body_start_ + std::chrono::duration_cast<Clock::duration>(o.body_grace) + earned;
  }

  Result<size_t> ReadBody(std::span<char> out);

 private:
  enum class Fill { kData, kEof, kTimeout };
  enum class Head { kDone, kMore, kBad };

  // While a request is being served, the stretches spent waiting on the
  // client, in which the connection may be told to go to make room.
  class WaitingOnClient {
   public:
    // Only the thread serving the connection writes `busy`.
    explicit WaitingOnClient(std::atomic<bool>& busy) : busy_(busy), was_(busy.load(std::memory_order_relaxed)) {
      busy_.store(false, std::memory_order_relaxed);
    }
    ~WaitingOnClient() { busy_.store(was_, std::memory_order_relaxed); }
    WaitingOnClient(const WaitingOnClient&) = delete;
    WaitingOnClient& operator=(const WaitingOnClient&) = delete;

   private:
    std::atomic<bool>& busy_;
    const bool was_;
  };

  size_t pending() const { return in_end_ - in_begin_; }
  std::string_view PendingBytes() const {
    return std::string_view(in_.data() + in_begin_, in_end_ - in_begin_);
  }
  void Consume(size_t n) {
    in_begin_ += n;
    if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
  }

  // Reads what arrives before `deadline` (none: no limit). `wait_first`
  // polls before reading, for when nothing is expected to be there yet.
  // A deadline of now only takes what is there.
  Fill FillBuffer(std::optional<Clock::time_point> deadline, bool wait_first = false) {
    if (in_end_ == in_.size()) {
      if (in_begin_ > 0) {
        std::memmove(in_.data(), in_.data() + in_begin_, pending());
        in_end_ -= in_begin_;
        in_begin_ = 0;
      } else {
        in_.resize(std::max(kReadChunk, in_.size() * 2));  // a header larger than the buffer
      }
    }
    while (true) {
      if (wait_first) {
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, MillisUntil(deadline));
        if (ready == 0) return Fill::kTimeout;
        if (ready < 0 && errno != EINTR) return Fill::kEof;
      }
      ssize_t n = ::recv(fd_, in_.data() + in_end_, in_.size() - in_end_, MSG_DONTWAIT);
      if (n > 0) {
        in_end_ += static_cast<size_t>(n);
        return Fill::kData;
      }
      if (n == 0) return Fill::kEof;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return Fill::kEof;
      wait_first = errno != EINTR;
    }
  }

  void Broken() {
    broken_ = true;
    std::optional<CancelSource> running;
    {
      std::lock_guard lock(state_mu_);
      running = cancel_;
    }
    if (running) running->Cancel();
  }

  void SetIdle(bool idle) { idle_ = idle; }

  // A fresh parser for the next request on this connection.
  void NewRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(srv_.options.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(boost::none);  // handlers set their own limits
    expect_continue_ = sent_continue_ = body_begun_ = false;
    head_begun_ = false;
    idle_since_ = Clock::now();
    waiting_since_.store(idle_since_.time_since_epoch().count(), std::memory_order_relaxed);
  }
  // Notes that the head's first bytes are here: its time-out runs from now
  // (a connection's first request: from the accept).
  void BeginHead() {
    if (head_begun_) return;
    head_begun_ = true;
    head_by_ = (first_ ? accepted_ : Clock::now()) + srv_.options.read_header_timeout;
  }
  // Feeds the parser what has come of the head.
  Head ParseHead(int& status) {
    ErrorCode ec;
    std::string_view bytes = PendingBytes();
    size_t used = parser_->put(asio::const_buffer(bytes.data(), bytes.size()), ec);
    Consume(used);
    if (!ec && parser_->is_header_done()) return Head::kDone;
    if (ec && ec != bhttp::error::need_more) {
      status = ec == bhttp::error::header_limit ? kStatusRequestHeaderFieldsTooLarge : kStatusBadRequest;
      return Head::kBad;
    }
    return Head::kMore;
  }

  // The I/O thread's side.
  void AwaitHead();
  void OnHeadReadable(bool timed_out);
  void ArmWait(Clock::time_point deadline, void (Conn::*next)(bool timed_out));
  void BeginLinger();
  void OnLingerReadable(bool timed_out);
  void Forget();

  // The pool thread's side. Run and Park return true when the connection
  // is back with this thread and input to read (see Resume).
  bool Run();
  bool ContinueHead();
  bool Park();

 public:
  // From the hot set's waiters, once they have taken the connection out of
  // it: its socket became readable, or its turn there ran out; and from the
  // pool, to serve the request whose head has come.
  void Resume();
  void Unpark() { ToIo(&Conn::AwaitHead); }
  void Serve() {
    if (Run()) Resume();
  }

 private:
  void Handle();
  bool Drain();
  void WriteErrorAndClose(int status, std::string_view detail = {});
  // Hands the connection to its I/O thread.
  void ToIo(void (Conn::*step)()) {
    if (std::exchange(hot_registered_, false)) ::epoll_ctl(srv_.hot_fd, EPOLL_CTL_DEL, fd_, nullptr);
    asio::post(io_, [self = shared_from_this(), step] {
      if (self->Attach()) ((*self).*step)();
    });
  }
  // And to the pool: the I/O thread's reactor stops hearing of the socket,
  // or every request's bytes would wake it for nothing.
  template <typename Task>
  void ToPool(Task task) {
    ErrorCode ignored;
    if (sock_.is_open()) sock_.release(ignored);
    srv_.pool.Submit(std::move(task));
  }
  // Puts the socket in the I/O thread's reactor; on the I/O thread. False:
  // it would not go, and the connection is closed.
  bool Attach() {
    if (sock_.is_open()) return true;
    ErrorCode ec;
    sock_.assign(protocol_, fd_, ec);
    if (!ec) return true;
    srv_.Report(Error(Sprintf("http: watching a connection: %s", ec.message())));
    Forget();
    return false;
  }
  void Linger() {
    if (std::exchange(ending_, true)) return;
    ToIo(&Conn::BeginLinger);
  }

  Server::Impl& srv_;
  asio::io_context& io_;
  const tcp protocol_;
  tcp::socket sock_;  // waited on only, while on the I/O thread; reads and writes use fd_
  asio::steady_timer timer_;
  const int fd_;
  const uint64_t id_;
  const uint32_t slot_;  // in the hot set
  const std::string remote_;
  const std::string peer_;
  const bool local_;
  const Clock::time_point accepted_ = Clock::now();

  // The thread that has the connection.
  std::vector<char> in_;  // empty while waiting with nothing read
  size_t in_begin_ = 0;   // unparsed input is in_[in_begin_, in_end_)
  size_t in_end_ = 0;
  std::optional<RequestParser> parser_;
  bool first_ = true;       // no request served yet
  bool head_begun_ = false;  // bytes of the next request's head came
  Clock::time_point head_by_{};
  Clock::time_point idle_since_{};
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  bool sent_continue_ = false;
  bool broken_ = false;
  bool ending_ = false;    // handed to the I/O thread to end
  bool lingered_ = false;  // the I/O thread's
  bool body_begun_ = false;  // the parser has taken bytes of this request's body
  Clock::time_point body_start_{};
  size_t body_bytes_ = 0;
  Clock::time_point linger_until_{};
  // The I/O thread's wait: a time-out cancels the wait it was set for.
  uint64_t wait_gen_ = 0;
  bool timed_out_ = false;
  bool closed_ = false;
  bool hot_registered_ = false;  // the socket is in the hot epoll

  // Shared.
  std::atomic<bool> peer_gone_{false};
  std::atomic<bool> closing_{false};
  std::mutex state_mu_;  // guards cancel_
  std::optional<CancelSource> cancel_;  // the running request's (shares its state)
  std::atomic<bool> idle_{false};       // waiting for a request's first byte
  // Its request is being served, or waits for a pool thread to be.
  std::atomic<bool> busy_{false};
  std::atomic<Clock::rep> waiting_since_{0};  // the end of its last reply, or its start
  bool evicted_ = false;  // under Impl::mu: told to go to make room
};

class ConnBody final : public BodyReader {
 public:
  explicit ConnBody(Conn& conn) : conn_(conn) {}
  Result<size_t> Read(std::span<char> out) override { return conn_.ReadBody(out); }

 private:
  Conn& conn_;
};

// Waits for readability until `deadline`, then calls `next` on this thread.
void Conn::ArmWait(Clock::time_point deadline, void (Conn::*next)(bool timed_out)) {
  const uint64_t gen = ++wait_gen_;
  timed_out_ = false;
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this(), gen](ErrorCode ec) {
    if (ec || gen != self->wait_gen_) return;
    self->timed_out_ = true;
    ErrorCode ignored;
    self->sock_.cancel(ignored);
  });
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), next](ErrorCode) {
    ++self->wait_gen_;
    self->timer_.cancel();
    ((*self).*next)(self->timed_out_);
  });
}

void Conn::AwaitHead() {
  if (!head_begun_) {
    if (pending() == 0) std::vector<char>().swap(in_);  // idle connections hold no buffer
    SetIdle(true);
    if (closing_) {
      SetIdle(false);
      BeginLinger();
      return;
    }
    const auto until = first_ ? accepted_ + srv_.options.read_header_timeout
                              : idle_since_ + srv_.options.idle_timeout;
    ArmWait(until, &Conn::OnHeadReadable);
    return;
  }
  ArmWait(head_by_, &Conn::OnHeadReadable);
}

void Conn::OnHeadReadable(bool timed_out) {
  const bool was_idle = !head_begun_;
  if (was_idle) SetIdle(false);
  Fill got = timed_out ? Fill::kTimeout : FillBuffer(kTakeWhatIsThere);
  if (got == Fill::kTimeout && !timed_out) {  // woken with nothing to read
    AwaitHead();
    return;
  }
  if (got == Fill::kEof || (got == Fill::kTimeout && was_idle)) {
    // Idle, gone or shut down: no words.
    BeginLinger();
    return;
  }
  if (got == Fill::kTimeout) {
    // Part of a request came and stalled: say so before closing.
    ToPool([self = shared_from_this()] { self->WriteErrorAndClose(kStatusRequestTimeout); });
    return;
  }
  BeginHead();
  int status = 0;
  switch (ParseHead(status)) {
    case Head::kDone:
      busy_.store(true, std::memory_order_relaxed);
      ToPool([self = shared_from_this(), srv = &srv_] {
        self->Serve();
        srv->HotLoop();
      });
      return;
    case Head::kBad:
      ToPool([self = shared_from_this(), status] { self->WriteErrorAndClose(status); });
      return;
    case Head::kMore:
      AwaitHead();
      return;
  }
}

// Ends the sending side and reads what the client still sends for a
// moment, so that closing does not reset the reply before it is read.
void Conn::BeginLinger() {
  if (lingered_) return;
  lingered_ = true;
  ::shutdown(fd_, SHUT_WR);
  linger_until_ = Clock::now() + kLinger;
  OnLingerReadable(false);
}

// A client still sending keeps its linger to its deadline, and after a few
// reads gives the I/O thread back to the other connections on it.
void Conn::OnLingerReadable(bool timed_out) {
  constexpr int kReadsPerTurn = 16;
  for (int reads = 0; !timed_out && Clock::now() < linger_until_; ++reads) {
    in_begin_ = in_end_ = 0;
    const Fill got = FillBuffer(kTakeWhatIsThere);
    if (got == Fill::kEof) break;
    if (got == Fill::kTimeout || reads + 1 == kReadsPerTurn) {
      ArmWait(linger_until_, &Conn::OnLingerReadable);
      return;
    }
  }
  Forget();
}

// Closes the socket and takes the connection off the books.
void Conn::Forget() {
  if (closed_) return;
  closed_ = true;
  ++wait_gen_;
  timer_.cancel();
  ::epoll_ctl(srv_.epoll_fd, EPOLL_CTL_DEL, fd_, nullptr);
  std::lock_guard lock(srv_.mu);
  // Under mu, so that Shutdown never shuts a descriptor this one's number
  // was given to again.
  if (sock_.is_open()) {
    ErrorCode ignored;
    sock_.close(ignored);
  } else {
    ::close(fd_);
  }
  srv_.Release(id_, peer_, local_);
  srv_.ReleaseSlot(slot_);
}

// Serves the request whose head has come, and the next ones that have
// come with it.
bool Conn::Run() {
  while (true) {
    if (!parser_->is_done()) StartBodyClock();
    first_ = false;
    Handle();
    if (ending_) return false;  // answered with an error
    if (closing_ || broken_ || peer_gone_ || !keep_alive_) break;
    if (!parser_->is_done() && !Drain()) break;
    NewRequest();
    if (pending() == 0) return Park();
    if (!ContinueHead()) return false;
  }
  Linger();
  return false;
}

// Parses what has come of the next head: true when it is whole, else the
// connection has been handed on.
bool Conn::ContinueHead() {
  int status = 0;
  switch (ParseHead(status)) {
    case Head::kDone:
      return true;
    case Head::kBad:
      WriteErrorAndClose(status);
      return false;
    case Head::kMore:
      BeginHead();  // its time-out matters only once it waits for the rest
      ToIo(&Conn::AwaitHead);
      return false;
  }
  return false;
}

// Puts the connection in the hot set to wait for its next request; from
// here on it belongs to whichever waiter takes it out.
bool Conn::Park() {
  SetIdle(true);
  if (closing_) {
    SetIdle(false);
    Linger();
    return false;
  }
  Server::Impl& srv = srv_;
  const int fd = fd_;
  // The socket stays in the hot epoll, edge-triggered, until the connection
  // goes back to its I/O thread, so a busy one is never re-armed.
  if (!hot_registered_) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = slot_ + 1;
    if (::epoll_ctl(srv.hot_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      SetIdle(false);
      ToIo(&Conn::AwaitHead);
      return false;
    }
    hot_registered_ = true;
  }
  // Its turn runs from the reply, however often it is woken for nothing.
  const auto until = idle_since_ + std::min<Clock::duration>(std::chrono::milliseconds(kHotWaitMillis),
                                                             srv.options.idle_timeout);
  Server::Impl::HotSlot& slot = srv.slots[slot_];
  slot.conn = shared_from_this();
  slot.until.store(until.time_since_epoch().count(), std::memory_order_relaxed);
  uint64_t word = slot.word.load(std::memory_order_relaxed) + 1;
  // Sequentially consistent with the poke below and Claim's: either the
  // waiter sees the connection parked, or this sees its poke.
  slot.word.store(word);
  // From here on the connection may be taken out, handed on and closed by
  // another thread at any time.
  srv.Parked();
  // Bytes that came before it was parked raised their edge while nobody
  // could take it: take it back to serve them.
  if (!slot.poked.exchange(false)) return false;
  return srv.TakeOut(slot, word) != nullptr;  // the caller holds it too
}

void Conn::Resume() {
  while (true) {
    SetIdle(false);
    const Fill got = FillBuffer(kTakeWhatIsThere);
    if (got == Fill::kEof) {
      Linger();
      return;
    }
    if (got == Fill::kTimeout) {  // woken with nothing to read
      if (closing_) {
        Linger();
        return;
      }
      if (Park()) continue;
      return;
    }
    if (!ContinueHead() || !Run()) return;
  }
}

void Conn::Handle() {
  busy_.store(true, std::memory_order_relaxed);
  struct Served {
    std::atomic<bool>& busy;
    ~Served() { busy.store(false, std::memory_order_relaxed); }
  } served{busy_};
  RequestInit init;
  init.method = parser_->method();
  init.target = parser_->target();
  init.version = parser_->version() >= 11 ? 11 : 10;
  init.headers.Reserve(parser_->fields().size());
  for (const auto& [name, value] : parser_->fields()) init.headers.Add(name, value);
  init.remote_addr = remote_;
  init.connection_id = id_;
  if (parser_->chunked()) {
    init.content_length.reset();
  } else if (parser_->transfer_encoded()) {
    // The body's end is not known, and what a front end took for the rest
    // of it would be read here as a request of its own.
    WriteErrorAndClose(kStatusBadRequest, "Transfer-Encoding must end in chunked");
    return;
  } else if (auto n = parser_->content_length()) {
    if (*n > static_cast<uint64_t>(INT64_MAX)) {
      WriteErrorAndClose(kStatusRequestEntityTooLarge);
      return;
    }
    init.content_length = static_cast<int64_t>(*n);
  } else {
    init.content_length = 0;
  }
  keep_alive_ = parser_->keep_alive();
  if (init.version >= 11 && !init.headers.Has("Host")) {
    WriteErrorAndClose(kStatusBadRequest, "missing required Host header");
    return;
  }
  expect_continue_ = init.version >= 11 && !parser_->is_done() &&
                     HasToken(init.headers.Get("Expect"), "100-continue");
  const internal::RequestFacts facts{
      .head = init.method == "HEAD", .version = init.version, .keep_alive = keep_alive_};

  CancelSource cancel;
  init.context = cancel.context();
  Result<std::unique_ptr<Request>> req = Request::Make(std::move(init), std::make_unique<ConnBody>(*this));
  if (!req) {
    WriteErrorAndClose(kStatusBadRequest, req.error().message());
    return;
  }
  {
    std::lock_guard lock(state_mu_);
    cancel_ = cancel;
  }
  if (peer_gone_ || closing_) cancel.Cancel();
  srv_.active.fetch_add(1);
  internal::ServerResponse w(*this, facts);
  Request& r = **req;
  try {
    srv_.handler(w, r);
  } catch (const std::exception& e) {
    srv_.Report(Error(Sprintf("http: handler for %s %s threw: %s", r.method(), r.path(), e.what())));
    w.Abort();
  } catch (...) {
    srv_.Report(Error(Sprintf("http: handler for %s %s threw", r.method(), r.path())));
    w.Abort();
  }
  w.Finish();
  cancel.Cancel();  // the request's context ends with its handler
  {
    std::lock_guard lock(state_mu_);
    cancel_.reset();
  }
  // Decrement before reading `draining`: Shutdown sets it before it looks
  // at the count, so one of the two sees the other.
  if (srv_.active.fetch_sub(1) == 1 && srv_.draining.load()) {
    std::lock_guard lock(srv_.mu);
    srv_.changed.notify_all();
  }
}

Result<size_t> Conn::ReadBody(std::span<char> out) {
  if (parser_->is_done() || out.empty()) return size_t{0};
  if (broken_) return Fail(Errorf("http: reading body: %w", ErrConnectionClosed));
  if (expect_continue_ && !sent_continue_) {
    sent_continue_ = true;
    std::string_view piece = kContinue;
    if (!Send(std::span<const std::string_view>(&piece, 1))) {
      return Fail(Errorf("http: reading body: %w", ErrConnectionClosed));
    }
    StartBodyClock();
  }
  auto& body = parser_->body();
  body.data = out.data();
  body.size = out.size();
  while (true) {
    // Beast 1.81 aborts on an assertion when a chunked body that is nothing
    // but its last chunk comes as "0\r\n" and then one more byte: having
    // flagged the last chunk on three bytes, it takes the next four for
    // impossible. Five bytes hold any whole chunked body, and once the
    // parser has taken a chunk, every later chunk line begins with that
    // chunk's CRLF, so the short first look is the only one to hold back.
    const bool hold_back = parser_->chunked() && !body_begun_ && pending() < kMinChunkedBody;
    if (pending() > 0 && !hold_back) {
      ErrorCode ec;
      std::string_view bytes = PendingBytes();
      size_t used = parser_->put(asio::const_buffer(bytes.data(), bytes.size()), ec);
      Consume(used);
      body_begun_ = body_begun_ || used > 0;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec && ec != bhttp::error::need_more) {
        Broken();
        return Fail(Error(Sprintf("http: reading body: %s", ec.message())));
      }
      const size_t got = out.size() - body.size;
      body_bytes_ += got;
      if (got > 0 || parser_->is_done()) return got;
      if (!ec && pending() > 0) continue;  // a chunk header consumed, data follows
    }
    const auto deadline = std::min(Clock::now() + srv_.options.idle_timeout, BodyDeadline());
    WaitingOnClient waiting(busy_);
    if (FillBuffer(deadline, /*wait_first=*/false) != Fill::kData) {
      Broken();
      return Fail(Errorf("http: reading body: %w", ErrConnectionClosed));
    }
  }
}

bool Conn::Drain() {
  // The client is still to send a body nobody asked for.
  if (expect_continue_ && !sent_continue_) return false;
  std::array<char, kReadChunk> scratch;
  size_t drained = 0;
  while (!parser_->is_done()) {
    Result<size_t> n = ReadBody(scratch);
    if (!n) return false;
    drained += *n;
    if (drained > kMaxDrain) return false;
  }
  return true;
}

void Conn::WriteErrorAndClose(int status, std::string_view detail) {
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  if (!detail.empty()) text += ": " + std::string(detail);
  const std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                            "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                            "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  std::string_view piece = reply;
  (void)Send(std::span<const std::string_view>(&piece, 1));
  keep_alive_ = false;
  Linger();
}

}  // namespace

bool Server::Impl::Admit(const std::string& peer, bool local) {
  std::unique_lock lock(mu);
  if (local) {
    while (local_open - local_evicting >= options.max_local_connections) {
      if (local_evicting >= kMaxEvicting) {
        // Those told to go close in a moment; waiting for them holds a
        // flood of newcomers to the pace at which room is made.
        if (!changed.wait_for(lock, kEvictionWait,
                              [&] { return shutting_down || local_evicting < kMaxEvicting; }) ||
            shutting_down) {
          return false;
        }
        continue;
      }
      if (!EvictLocked()) return false;
    }
    ++local_open;
    return true;
  }
  int& mine = per_peer[peer];
  if (mine >= options.max_connections_per_peer || remote_open >= options.max_connections) {
    if (mine == 0) per_peer.erase(peer);
    return false;
  }
  ++mine;
  ++remote_open;
  return true;
}

// Every program on the machine shares the loopback address, so there the
// connections take turns: the one that has gone longest without a request
// being served (a flood's stalled heads and bodies, an idle keep-alive
// connection) makes room, and a client that gets its requests served is
// never the one. A client sees its idle connection closed, as after an
// idle time-out, and opens another.
bool Server::Impl::EvictLocked() {
  Conn* oldest = nullptr;
  Clock::rep oldest_since = 0;
  for (const auto& [id, c] : conns) {
    std::optional<Clock::rep> since = c->WaitingSince();
    if (since && (oldest == nullptr || *since < oldest_since)) {
      oldest = c;
      oldest_since = *since;
    }
  }
  if (oldest == nullptr) return false;
  oldest->Evict();
  ++local_evicting;
  return true;
}

void Server::Impl::ServeConnection(int fd, const tcp::endpoint& ep, std::string peer, bool local) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu);
    if (!shutting_down) {
      const uint64_t id = next_id++;
      asio::io_context& io = *ios[next_io++ % ios.size()];
      uint32_t slot = 0;
      if (!free_slots.empty()) {
        slot = free_slots.back();
        free_slots.pop_back();
      } else {
        slot = static_cast<uint32_t>(slots_made.load(std::memory_order_relaxed));
        slots.Reserve(slot);
        slots_made.store(slot + 1, std::memory_order_release);
      }
      conn = std::make_shared<Conn>(*this, io, ep.protocol(), fd, id, slot, FormatEndpoint(ep), peer, local);
      conns.emplace(id, conn.get());
      epoll_event ev{};
      ev.events = EPOLLRDHUP | EPOLLONESHOT;
      ev.data.u64 = id;
      ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    }
  }
  if (conn) {
    conn->Start();
    return;
  }
  ::close(fd);
  std::lock_guard lock(mu);
  Release(0, peer, local);
}

void Server::Impl::Release(uint64_t id, const std::string& peer, bool local) {
  if (auto it = conns.find(id); it != conns.end()) {
    if (it->second->evicted()) --local_evicting;
    conns.erase(it);
  }
  if (local) {
    --local_open;
  } else if (auto it = per_peer.find(peer); it != per_peer.end()) {
    --remote_open;
    if (--it->second == 0) per_peer.erase(it);
  }
  changed.notify_all();
}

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

namespace {

// Accept failures that pass: a connection given up before it was taken,
// or a shortage of descriptors or memory that may end.
bool TransientAcceptError(int err) {
  switch (err) {
    case ECONNABORTED: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EPROTO: case EPERM:
    case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP:
    case ENETUNREACH: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Tells the owner of a run of failed accepts at most once every
// kAcceptReportEvery: the first at once, the next with how many came
// between, so that a shortage that lasts fills no log.
class AcceptFailures {
 public:
  // A failure with `err`; what to report, if anything.
  std::optional<Error> Failed(int err, Clock::time_point now) {
    last_errno_ = err;
    ++unreported_;
    return Due(now);
  }
  // Accepting went well: the failures not yet told, once it is time.
  std::optional<Error> Succeeded(Clock::time_point now) {
    return unreported_ == 0 ? std::nullopt : Due(now);
  }

 private:
  std::optional<Error> Due(Clock::time_point now) {
    if (reported_ && now - *reported_ < kAcceptReportEvery) return std::nullopt;
    const Error cause = Error::FromErrno("http: accept", last_errno_);
    std::string text = cause.message();
    text += !reported_ ? Sprintf(" (accepting pauses and refuses the waiting connections while it lasts; "
                                 "told again at most every %s)",
                                 FormatDuration(kAcceptReportEvery))
                       : Sprintf(" (%d times in the last %s)", unreported_, FormatDuration(std::chrono::floor<std::chrono::seconds>(now - *reported_)));
    reported_ = now;
    unreported_ = 0;
    return Error(std::move(text), cause.code());
  }

  std::optional<Clock::time_point> reported_;
  int unreported_ = 0;
  int last_errno_ = 0;
};

int OpenReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Answers a connection that will not be served 503 and closes it. Said
// without waiting: a full socket buffer just loses the words. What already
// came is taken, so the close is not a reset.
void RefuseBusy(int fd) {
  (void)::send(fd, kBusyReply.data(), kBusyReply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::array<char, 4096> scratch;
  for (int i = 0; i < 4 && ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

}  // namespace

void Server::Impl::ShedWithReserve() {
  for (int shed = 0; shed < kMaxShedPerPause && reserve_fd >= 0; ++shed) {
    ::close(reserve_fd);
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) RefuseBusy(fd);
    // Another thread may have taken the number meanwhile: then there is no
    // reserve until descriptors come back.
    reserve_fd = OpenReserve();
    if (fd < 0) return;
  }
}

void Server::Impl::AcceptLoop() {
  // Accepting never ends by itself: whatever stops it other than Shutdown
  // is told to the owner, who would otherwise wait for requests forever.
  auto stopped = [this](const Error& cause) {
    if (options.on_accept_stopped) options.on_accept_stopped(cause);
  };
  AcceptFailures failures;
  Clock::duration pause{0};
  std::optional<Clock::time_point> paused_until;
  while (true) {
    // While paused the listener is left out: it stays readable, so waiting
    // on it would return at once and the pause would be a spin.
    pollfd fds[2] = {{stop_accept_fd, POLLIN, 0}, {paused_until ? -1 : listen_fd, POLLIN, 0}};
    int ready = ::poll(fds, 2, MillisUntil(paused_until));
    if (ready < 0 && errno != EINTR) {
      stopped(Error::FromErrno("http: poll", errno));
      return;
    }
    if (fds[0].revents != 0) return;
    if (paused_until) {
      if (Clock::now() >= *paused_until) paused_until.reset();
      continue;
    }
    if (fds[1].revents & POLLNVAL) {
      stopped(Error("http: accept: listener closed"));
      return;
    }
    if (!(fds[1].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    while (true) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) break;
        if (err == ECONNABORTED) continue;
        if (!TransientAcceptError(err)) {
          stopped(Error::FromErrno("http: accept", err));
          return;
        }
        // Out of descriptors and the like: the clients waiting hear so at
        // once, and accepting rests a while instead of spinning.
        if (err == EMFILE || err == ENFILE) {
          if (reserve_fd < 0) reserve_fd = OpenReserve();
          ShedWithReserve();
        }
        const Clock::time_point now = Clock::now();
        if (std::optional<Error> told = failures.Failed(err, now)) Report(*told);
        pause = std::clamp<Clock::duration>(pause * 2, kMinAcceptPause, kMaxAcceptPause);
        paused_until = now + pause;
        break;
      }
      if (pause != Clock::duration::zero()) {
        pause = Clock::duration::zero();
        if (std::optional<Error> told = failures.Succeeded(Clock::now())) Report(*told);
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      tcp::endpoint ep;
      std::memcpy(ep.data(), &peer, std::min<size_t>(len, ep.capacity()));
      ep.resize(len);
      asio::ip::address ip = ep.address();
      if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
      std::string peer_ip = ip.to_string();
      const bool local = options.local_peer ? options.local_peer(peer_ip) : ip.is_loopback();
      if (!Admit(peer_ip, local)) {
        RefuseBusy(fd);
        continue;
      }
      ServeConnection(fd, ep, std::move(peer_ip), local);
    }
  }
}

void Server::Impl::WatchLoop() {
  std::array<epoll_event, 64> events;
  while (true) {
    int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::vector<CancelSource> hung_up;
    {
      std::lock_guard lock(mu);
      for (int i = 0; i < n; ++i) {
        if (events[static_cast<size_t>(i)].data.u64 == 0) return;  // the stop event
        auto it = conns.find(events[static_cast<size_t>(i)].data.u64);
        if (it == conns.end()) continue;
        if (auto c = it->second->PeerGone()) hung_up.push_back(std::move(*c));
      }
    }
    for (CancelSource& c : hung_up) c.Cancel();
  }
}

namespace {

struct ListenAddress {
  std::string host;
  uint16_t port = 0;
};

Result<ListenAddress> SplitAddress(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(Sprintf("listen tcp %s: missing port in address", addr));
  }
  ListenAddress out;
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  out.host = std::string(host);
  std::string_view port = addr.substr(colon + 1);
  int p = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || p > 65535) return Fail(Sprintf("listen tcp %s: invalid port", addr));
    p = p * 10 + (c - '0');
  }
  if (port.empty() || p > 65535) return Fail(Sprintf("listen tcp %s: invalid port", addr));
  out.port = static_cast<uint16_t>(p);
  return out;
}

Result<std::vector<tcp::endpoint>> Endpoints(const ListenAddress& where, const std::string& addr) {
  std::vector<tcp::endpoint> out;
  ErrorCode ec;
  if (where.host.empty()) {
    out.emplace_back(asio::ip::address_v6::any(), where.port);
    out.emplace_back(asio::ip::address_v4::any(), where.port);
  } else if (asio::ip::address a = asio::ip::make_address(where.host, ec); !ec) {
    out.emplace_back(a, where.port);
  } else {
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(where.host, std::to_string(where.port), ec);
    if (ec) return Fail(Sprintf("listen tcp %s: %s", addr, ec.message()));
    for (const auto& r : results) out.push_back(r.endpoint());
  }
  return out;
}

// A listening socket on the first endpoint that takes one.
Result<int> Listen(const std::vector<tcp::endpoint>& endpoints, const std::string& addr) {
  std::optional<Error> last;
  for (const tcp::endpoint& ep : endpoints) {
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = Error::FromErrno("socket", errno);
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ep.address().is_v6() && ep.address().is_unspecified()) {
      // "Every interface" means both families.
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
      last = Error::FromErrno("bind", errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last = Error::FromErrno("listen", errno);
      ::close(fd);
      continue;
    }
    return fd;
  }
  Error cause = last.value_or(Error("no address"));
  return Fail(Error(Sprintf("listen tcp %s: %s", addr, cause.message()), {cause}));
}

// The connection limits cut to what the limit on open files leaves once the
// rest of the process has its share: past it, accepting could only fail.
// Room is kept too for the connections told to go and the one being
// refused. What was cut is said in `note`.
ServerOptions WithinOpenFileLimit(ServerOptions o, std::string& note) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return o;
  const auto limit = static_cast<int64_t>(lim.rlim_cur);
  const int64_t room = limit - std::max(limit / 4, kMinOtherDescriptors) - kMaxEvicting - 2;
  const int64_t local = std::max(1, o.max_local_connections);
  const int64_t remote = std::max(1, o.max_connections);
  if (local + remote <= room) return o;
  // Each side keeps its part of the whole.
  const int64_t fit = std::max<int64_t>(room, 2);
  o.max_local_connections = static_cast<int>(std::max<int64_t>(1, fit * local / (local + remote)));
  o.max_connections = static_cast<int>(std::max<int64_t>(1, fit - o.max_local_connections));
  o.max_connections_per_peer = std::min(o.max_connections_per_peer, o.max_connections);
  note = Sprintf("http: at most %d local and %d remote connections (%d per peer), to fit the limit of %d open files",
                 o.max_local_connections, o.max_connections, o.max_connections_per_peer, limit);
  return o;
}

}  // namespace

Result<void> RaiseOpenFileLimit() {
  constexpr rlim_t kWanted = 65536;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(Error::FromErrno("getrlimit", errno));
  const rlim_t want = std::min(lim.rlim_max, kWanted);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= want) return {};
  lim.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(Error::FromErrno("setrlimit", errno));
  return {};
}

Result<Listener> Listener::Bind(const std::string& addr) {
  Result<ListenAddress> where = SplitAddress(addr);
  if (!where) return Fail(where.error());
  Result<std::vector<tcp::endpoint>> endpoints = Endpoints(*where, addr);
  if (!endpoints) return Fail(endpoints.error());
  Result<int> fd = Listen(*endpoints, addr);
  if (!fd) return Fail(fd.error());
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &len);
  tcp::endpoint ep;
  std::memcpy(ep.data(), &local, std::min<size_t>(len, ep.capacity()));
  ep.resize(len);
  return Listener(*fd, FormatEndpoint(ep), ep.port());
}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), addr_(std::move(other.addr_)), port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    addr_ = std::move(other.addr_);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::Release() { return std::exchange(fd_, -1); }

Result<std::unique_ptr<Server>> Server::Start(ServerOptions options, Handler handler) {
  Result<Listener> listener = Listener::Bind(options.addr);
  if (!listener) return Fail(listener.error());
  return Start(std::move(options), std::move(handler), std::move(*listener));
}

Result<std::unique_ptr<Server>> Server::Start(ServerOptions options, Handler handler, Listener listener) {
  std::string cut;
  auto impl = std::make_unique<Impl>(WithinOpenFileLimit(std::move(options), cut), std::move(handler));
  impl->addr = listener.addr();
  impl->port = listener.port();
  impl->listen_fd = listener.Release();
  if (!cut.empty()) impl->Report(Error(cut));

  impl->stop_accept_fd = ::eventfd(0, EFD_CLOEXEC);
  impl->stop_watch_fd = ::eventfd(0, EFD_CLOEXEC);
  impl->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  impl->hot_fd = ::epoll_create1(EPOLL_CLOEXEC);
  impl->stop_hot_fd = ::eventfd(0, EFD_CLOEXEC);
  impl->reserve_fd = OpenReserve();
  if (impl->stop_accept_fd < 0 || impl->stop_watch_fd < 0 || impl->epoll_fd < 0 || impl->hot_fd < 0 ||
      impl->stop_hot_fd < 0 || impl->reserve_fd < 0) {
    return Fail(Error::FromErrno("http: server set-up", errno));
  }
  epoll_event stop{};
  stop.events = EPOLLIN;
  stop.data.u64 = 0;
  ::epoll_ctl(impl->epoll_fd, EPOLL_CTL_ADD, impl->stop_watch_fd, &stop);
  ::epoll_ctl(impl->hot_fd, EPOLL_CTL_ADD, impl->stop_hot_fd, &stop);
  Impl* raw = impl.get();
  for (auto& io : impl->ios) impl->io_threads.emplace_back([&ctx = *io] { ctx.run(); });
  impl->watcher = std::jthread([raw] { raw->WatchLoop(); });
  impl->hot_guard = std::jthread([raw](std::stop_token stop) { raw->HotGuard(stop); });
  impl->acceptor = std::jthread([raw] { raw->AcceptLoop(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void Server::BreakListenerForTesting() { ::shutdown(impl_->listen_fd, SHUT_RDWR); }

Server::~Server() { Shutdown(Duration::zero()); }

const std::string& Server::addr() const { return impl_->addr; }

uint16_t Server::port() const { return impl_->port; }

void Server::Shutdown(Duration grace) {
  Impl& s = *impl_;
  std::lock_guard once(s.shutdown_mu);
  if (s.shut) return;
  s.shut = true;
  {
    std::lock_guard lock(s.mu);
    s.shutting_down = true;
    s.draining = true;
  }
  s.changed.notify_all();  // an acceptor waiting for room gives up
  const uint64_t one = 1;
  (void)!::write(s.stop_accept_fd, &one, sizeof one);
  if (s.acceptor.joinable()) s.acceptor.join();
  ::close(s.listen_fd);
  s.listen_fd = -1;
  std::vector<CancelSource> running;
  {
    std::lock_guard lock(s.mu);
    for (auto& [id, c] : s.conns) {
      if (auto cancel = c->BeginShutdown()) running.push_back(std::move(*cancel));
    }
  }
  for (CancelSource& c : running) c.Cancel();
  {
    std::unique_lock lock(s.mu);
    s.changed.wait_for(lock, grace > Duration::zero() ? grace : Duration::zero(),
                       [&] { return s.active.load() == 0; });
    // What is still running now meets closed connections.
    for (auto& [id, c] : s.conns) c->ForceClose();
    s.changed.wait(lock, [&] { return s.active.load() == 0; });
    // Closed connections linger no longer than it takes to read their end.
    s.changed.wait(lock, [&] { return s.conns.empty(); });
  }
  s.StopIo();
  {
    std::lock_guard lock(s.hot_mu);
    s.hot_stopped.store(true);
  }
  s.hot_wake.notify_all();
  if (s.hot_guard.joinable()) s.hot_guard.join();
  (void)!::write(s.stop_hot_fd, &one, sizeof one);
  s.pool.Stop();
  (void)!::write(s.stop_watch_fd, &one, sizeof one);
  if (s.watcher.joinable()) s.watcher.join();
}

}  // namespace tavik::http
