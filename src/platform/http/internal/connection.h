// One client connection of a Server: reading heads, handing requests to
// the pool, bodies, replies, lingering and closing (the diagram is at
// Conn). Only the server's own files include this.
#pragma once

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "platform/http/internal/server_impl.h"
#include "platform/http/internal/server_response.h"

namespace tavik::http::internal {

namespace bhttp = boost::beast::http;

constexpr size_t kReadChunk = 16 * 1024;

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
  // Every Transfer-Encoding value is a well-formed list whose last coding is
  // chunked. Beast reads "chunked identity" (also what "chunked" with a folded
  // " identity" line joins to) as ending in chunked; a front end need not.
  bool codings_end_in_chunked() const { return codings_well_formed_ && last_coding_is_chunked_; }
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
    if (field == bhttp::field::transfer_encoding) {
      transfer_encoded_ = true;
      ReadCodings(std::string_view(value.data(), value.size()));
    }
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

  static bool IsOWS(char c) { return c == ' ' || c == '\t'; }
  static void SkipOWS(std::string_view s, size_t& i) {
    while (i < s.size() && IsOWS(s[i])) ++i;
  }
  // The token at `i`, which moves past it; empty when none starts there.
  static std::string_view TakeToken(std::string_view s, size_t& i) {
    const size_t from = i;
    while (i < s.size() && IsTokenChar(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(from, i - from);
  }
  // Moves `i` past the quoted-string that starts there (its backslash
  // escapes skipped too); false when it never closes.
  static bool SkipQuoted(std::string_view s, size_t& i) {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        if (++i == s.size()) return false;
      } else if (s[i] == '"') {
        ++i;
        return true;
      }
    }
    return false;
  }
  // transfer-coding *( OWS "," OWS transfer-coding ), empty elements
  // allowed; a coding is a token with parameters `;name=value`, the value a
  // token or a quoted-string. A quote stands only where a value starts: one
  // anywhere else, or one never closed, refuses the list, so no quote can
  // hide a coding that follows it. A comma inside a closed quoted value is
  // the grammar's own and stays.
  void ReadCodings(std::string_view value) {
    size_t i = 0;
    while (true) {
      SkipOWS(value, i);
      if (i == value.size()) return;
      if (value[i] == ',') {
        ++i;
        continue;
      }
      const std::string_view name = TakeToken(value, i);
      if (name.empty()) {
        codings_well_formed_ = false;
        return;
      }
      last_coding_is_chunked_ = strings::EqualFoldAscii(name, "chunked");
      SkipOWS(value, i);
      while (i < value.size() && value[i] == ';') {
        ++i;
        SkipOWS(value, i);
        if (TakeToken(value, i).empty()) {
          codings_well_formed_ = false;
          return;
        }
        SkipOWS(value, i);
        if (i < value.size() && value[i] == '=') {
          ++i;
          SkipOWS(value, i);
          if (i < value.size() && value[i] == '"') {
            if (!SkipQuoted(value, i)) {
              codings_well_formed_ = false;
              return;
            }
          } else {
            (void)TakeToken(value, i);
          }
          SkipOWS(value, i);
        }
      }
      if (i == value.size()) return;
      if (value[i] != ',') {
        codings_well_formed_ = false;
        return;
      }
      ++i;
    }
  }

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
  bool codings_well_formed_ = true;
  bool last_coding_is_chunked_ = false;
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
    if (!local_ || closing_ || state_.load(std::memory_order_acquire) != kWaiting) return std::nullopt;
    return waiting_since_.load(std::memory_order_relaxed);
  }
  // False: its request began to be served first, and it stays.
  bool Evict() {
    uint8_t waiting = kWaiting;
    if (!state_.compare_exchange_strong(waiting, kEvicted, std::memory_order_relaxed)) return false;
    ForceClose();
    return true;
  }
  bool evicted() const { return state_.load(std::memory_order_relaxed) == kEvicted; }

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
          WaitingOnClient waiting(*this);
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
  // Told to go meanwhile, it stays so: the handler's reads and writes fail.
  class WaitingOnClient {
   public:
    explicit WaitingOnClient(Conn& c) : c_(c), was_serving_(c.Swap(kServing, kWaiting)) {}
    ~WaitingOnClient() {
      if (was_serving_) c_.Swap(kWaiting, kServing);
    }
    WaitingOnClient(const WaitingOnClient&) = delete;
    WaitingOnClient& operator=(const WaitingOnClient&) = delete;

   private:
    Conn& c_;
    const bool was_serving_;
  };

  // What state_ holds. Eviction and the thread serving the connection
  // race for it with compare-and-swap, so a request whose head has come
  // is either served or dropped with its connection, never served on a
  // connection told to go.
  enum : uint8_t { kWaiting, kServing, kEvicted };
  bool Swap(uint8_t from, uint8_t to) {
    return state_.compare_exchange_strong(from, to, std::memory_order_release, std::memory_order_relaxed);
  }
  // The head has come: false when the connection was told to go first.
  bool BeginServing() { return Swap(kWaiting, kServing) || state_.load(std::memory_order_relaxed) == kServing; }
  // The reply is out: it waits on its client from `now`, stamped first
  // so that eviction never sees it waiting under its last request's time.
  void EndServing(Clock::time_point now) {
    idle_since_ = now;
    waiting_since_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    Swap(kServing, kWaiting);
  }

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
  Clock::time_point idle_since_ = accepted_;  // the end of its last reply, or its start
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
  // kServing: its request is being served, or waits for a pool thread to
  // be; kEvicted (under Impl::mu): told to go to make room.
  std::atomic<uint8_t> state_{kWaiting};
  std::atomic<Clock::rep> waiting_since_{accepted_.time_since_epoch().count()};  // idle_since_, for eviction
};

class ConnBody final : public BodyReader {
 public:
  explicit ConnBody(Conn& conn) : conn_(conn) {}
  Result<size_t> Read(std::span<char> out) override { return conn_.ReadBody(out); }

 private:
  Conn& conn_;
};

}  // namespace tavik::http::internal
