#include "platform/http/server.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/format.h"
#include "platform/http/internal/server_response.h"
#include "platform/http/internal/worker_pool.h"

namespace tavik::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr size_t kReadChunk = 16 * 1024;
// A handler that leaves this much of a body unread costs the connection.
constexpr size_t kMaxDrain = 256 * 1024;
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

class Conn;

// What a request's worker and its connection share.
struct Exchange {
  CancelSource cancel;
  // The worker's wait for one operation on the connection's strand.
  std::mutex mu;
  std::condition_variable cv;
  bool op_done = false;
  ErrorCode op_ec;
  size_t op_n = 0;
};

std::string FormatEndpoint(const tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

Duration Positive(Duration d) { return d > Duration::zero() ? d : Duration::zero(); }

}  // namespace

struct Server::Impl {
  Impl(ServerOptions o, Handler h, int io_threads)
      : options(std::move(o)),
        handler(std::move(h)),
        ioc(io_threads),
        accept_strand(asio::make_strand(ioc)),
        acceptor(accept_strand),
        accept_retry(accept_strand),
        pool(static_cast<size_t>(std::max(1, options.max_handlers))) {}

  void Report(const Error& e) {
    if (options.on_error) options.on_error(e);
  }
  void Accept();

  const ServerOptions options;
  const Handler handler;
  std::string addr;
  uint16_t port = 0;

  std::mutex mu;  // guards conns, next_id, active, shutting_down
  std::condition_variable changed;
  std::unordered_map<uint64_t, std::weak_ptr<Conn>> conns;
  uint64_t next_id = 0;
  size_t active = 0;  // handlers submitted and not yet returned
  bool shutting_down = false;
  std::atomic<bool> draining{false};  // shutting_down, readable without mu

  std::mutex shutdown_mu;  // serialises Shutdown
  bool shut = false;

  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  Strand accept_strand;
  tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  std::chrono::milliseconds retry_delay{0};
  internal::WorkerPool pool;
  std::vector<std::jthread> io_threads;
};

namespace {

// One client connection. Lives as long as an operation or a request holds
// it. Everything but the worker-facing methods runs on its strand.
//
//   ReadNext --first byte--> ReadHeader --header--> Dispatch --handler--> EndExchange
//      ^                                                                      |
//      +---------------------- keep-alive (Drain if body unread) ------------+
//   any state --error, time-out, shutdown--> Close
class Conn final : public std::enable_shared_from_this<Conn>, public internal::ResponseSink {
 public:
  Conn(Server::Impl& srv, tcp::socket sock, uint64_t id)
      : srv_(srv), id_(id), sock_(std::move(sock)), timer_(sock_.get_executor()) {
    ErrorCode ec;
    tcp::endpoint peer = sock_.remote_endpoint(ec);
    remote_ = ec ? std::string() : FormatEndpoint(peer);
  }

  ~Conn() override {
    std::lock_guard lock(srv_.mu);
    srv_.conns.erase(id_);
    srv_.changed.notify_all();
  }

  void Start() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->ReadNext(); });
  }

  tcp::socket::executor_type executor() { return sock_.get_executor(); }

  // Both posted by Shutdown.
  void BeginShutdown() {
    closing_ = true;
    if (ex_) {
      ex_->cancel.Cancel();
    } else {
      Close();
    }
  }
  void ForceClose() { Close(); }

  // --- Worker side: the handler's thread, blocking on the strand's work.

  Result<size_t> ReadBody(Exchange& ex, std::span<char> out) {
    auto [ec, n] = Await(ex, [this, out](Done done) { StartBodyRead(out, std::move(done)); });
    if (ec) return Fail(Errorf("http: reading body: %w", ErrConnectionClosed));
    return n;
  }

  Result<void> Send(std::span<const std::string_view> pieces) override {
    auto [ec, n] = Await(*worker_ex_, [this, pieces](Done done) {
      if (closed_ || broken_) {
        done(asio::error::not_connected, 0);
        return;
      }
      size_t k = 0;
      for (std::string_view p : pieces) out_bufs_[k++] = asio::buffer(p.data(), p.size());
      asio::async_write(sock_, std::span<const asio::const_buffer>(out_bufs_.data(), k),
                        [self = shared_from_this(), done = std::move(done)](ErrorCode ec,
                                                                            size_t n) mutable {
                          if (ec) self->Broken();
                          done(ec, n);
                        });
    });
    (void)n;
    if (ec) return Fail(ErrConnectionClosed);
    return {};
  }

  bool Closing() const override { return srv_.draining.load(std::memory_order_relaxed); }

  void Finish(std::string last, bool keep_alive) override {
    asio::post(sock_.get_executor(), [self = shared_from_this(), last = std::move(last),
                                      keep_alive]() mutable {
      self->WriteLast(std::move(last), keep_alive);
    });
  }

  void RunHandler(std::shared_ptr<Exchange> ex, std::unique_ptr<Request> req,
                  internal::RequestFacts facts) {
    worker_ex_ = ex.get();
    internal::ServerResponse w(*this, facts);
    try {
      srv_.handler(w, *req);
    } catch (const std::exception& e) {
      srv_.Report(Error(Sprintf("http: handler for %s %s threw: %s", req->method(), req->path(),
                                e.what())));
      w.Abort();
    } catch (...) {
      srv_.Report(Error(Sprintf("http: handler for %s %s threw", req->method(), req->path())));
      w.Abort();
    }
    w.Finish();
    ex->cancel.Cancel();
    req.reset();
    worker_ex_ = nullptr;
    std::lock_guard lock(srv_.mu);
    --srv_.active;
    srv_.changed.notify_all();
  }

 private:
  using Done = std::move_only_function<void(ErrorCode, size_t)>;
  enum class Phase { kIdle, kHeader, kHandler, kBody, kDrain, kLinger };

  // Runs `start` on the strand and waits for the operation it begins.
  template <typename Start>
  std::pair<ErrorCode, size_t> Await(Exchange& ex, Start start) {
    {
      std::lock_guard lock(ex.mu);
      ex.op_done = false;
    }
    asio::post(sock_.get_executor(), [self = shared_from_this(), &ex,
                                      start = std::move(start)]() mutable {
      start([&ex](ErrorCode ec, size_t n) {
        std::lock_guard lock(ex.mu);
        ex.op_ec = ec;
        ex.op_n = n;
        ex.op_done = true;
        ex.cv.notify_one();
      });
    });
    std::unique_lock lock(ex.mu);
    ex.cv.wait(lock, [&] { return ex.op_done; });
    return {ex.op_ec, ex.op_n};
  }

  void Arm(Duration d, Phase phase) {
    phase_ = phase;
    const uint64_t gen = ++timer_gen_;
    timer_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(Positive(d)));
    timer_.async_wait([self = shared_from_this(), gen](ErrorCode ec) {
      if (!ec && gen == self->timer_gen_) self->OnTimeout();
    });
  }

  void Disarm() {
    ++timer_gen_;
    timer_.cancel();
  }

  void OnTimeout() {
    switch (phase_) {
      case Phase::kHeader:
        // Part of a request came and stalled: say so before closing.
        timed_out_ = true;
        sock_.cancel();
        WriteErrorAndClose(kStatusRequestTimeout);
        return;
      default:
        Close();
    }
  }

  void ReadNext() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(srv_.options.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(boost::none);  // handlers set their own limits
    sent_continue_ = false;
    expect_continue_ = false;
    if (first_) {
      // The first request's header is due within the time-out of the accept.
      Arm(srv_.options.read_header_timeout, Phase::kIdle);
    } else if (buf_.size() == 0) {
      Arm(srv_.options.idle_timeout, Phase::kIdle);
    }
    if (buf_.size() > 0) {
      ReadHeader();
      return;
    }
    sock_.async_read_some(buf_.prepare(kReadChunk),
                          [self = shared_from_this()](ErrorCode ec, size_t n) {
                            if (ec) {
                              self->Close();
                              return;
                            }
                            self->buf_.commit(n);
                            self->ReadHeader();
                          });
  }

  void ReadHeader() {
    if (first_) {
      phase_ = Phase::kHeader;  // same deadline, now with bytes in hand
    } else {
      Arm(srv_.options.read_header_timeout, Phase::kHeader);
    }
    bhttp::async_read_header(sock_, buf_, *parser_,
                             [self = shared_from_this()](ErrorCode ec, size_t) {
                               self->Disarm();
                               if (ec) {
                                 self->OnHeaderError(ec);
                                 return;
                               }
                               self->first_ = false;
                               self->Dispatch();
                             });
  }

  void OnHeaderError(ErrorCode ec) {
    if (timed_out_ || closed_) return;
    if (ec == bhttp::error::header_limit) {
      WriteErrorAndClose(kStatusRequestHeaderFieldsTooLarge);
      return;
    }
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      WriteErrorAndClose(kStatusBadRequest);
      return;
    }
    Close();
  }

  void Dispatch() {
    auto& msg = parser_->get();
    RequestInit init;
    init.method = std::string(msg.method_string());
    init.target = std::string(msg.target());
    init.version = msg.version() >= 11 ? 11 : 10;
    for (const auto& f : msg) init.headers.Add(f.name_string(), f.value());
    init.remote_addr = remote_;
    if (parser_->chunked()) {
      init.content_length.reset();
    } else if (auto n = parser_->content_length()) {
      init.content_length = static_cast<int64_t>(*n);
    } else {
      init.content_length = 0;
    }
    if (init.version >= 11 && !init.headers.Has("Host")) {
      WriteErrorAndClose(kStatusBadRequest, "missing required Host header");
      return;
    }
    expect_continue_ = init.version >= 11 && !parser_->is_done() &&
                       HasToken(init.headers.Get("Expect"), "100-continue");
    internal::RequestFacts facts{.head = init.method == "HEAD",
                                 .version = init.version,
                                 .keep_alive = parser_->keep_alive()};
    keep_alive_ = facts.keep_alive;

    auto ex = std::make_shared<Exchange>();
    init.context = ex->cancel.context();
    auto body = std::make_unique<Body>(shared_from_this(), ex);
    Result<std::unique_ptr<Request>> req = Request::Make(std::move(init), std::move(body));
    if (!req) {
      WriteErrorAndClose(kStatusBadRequest, req.error().message());
      return;
    }
    {
      std::lock_guard lock(srv_.mu);
      if (srv_.shutting_down) {
        Close();
        return;
      }
      ++srv_.active;
    }
    ex_ = ex;
    phase_ = Phase::kHandler;
    if (parser_->is_done()) StartBackgroundRead();
    srv_.pool.Submit([self = shared_from_this(), ex = std::move(ex), r = std::move(*req),
                      facts]() mutable { self->RunHandler(std::move(ex), std::move(r), facts); });
  }

  // The request body as the handler reads it.
  class Body final : public BodyReader {
   public:
    Body(std::shared_ptr<Conn> conn, std::shared_ptr<Exchange> ex)
        : conn_(std::move(conn)), ex_(std::move(ex)) {}
    Result<size_t> Read(std::span<char> out) override { return conn_->ReadBody(*ex_, out); }

   private:
    std::shared_ptr<Conn> conn_;
    std::shared_ptr<Exchange> ex_;
  };

  void StartBodyRead(std::span<char> out, Done done) {
    if (closed_ || broken_) {
      done(asio::error::not_connected, 0);
      return;
    }
    if (parser_->is_done()) {
      done({}, 0);
      return;
    }
    if (expect_continue_ && !sent_continue_) {
      sent_continue_ = true;
      asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this(), out, done = std::move(done)](
                            ErrorCode ec, size_t) mutable {
                          if (ec) {
                            self->Broken();
                            done(ec, 0);
                            return;
                          }
                          self->StartBodyRead(out, std::move(done));
                        });
      return;
    }
    auto& b = parser_->get().body();
    b.data = out.data();
    b.size = out.size();
    b.more = true;
    Arm(srv_.options.idle_timeout, Phase::kBody);
    bhttp::async_read_some(
        sock_, buf_, *parser_,
        [self = shared_from_this(), out, done = std::move(done)](ErrorCode ec, size_t) mutable {
          self->Disarm();
          self->phase_ = Phase::kHandler;
          if (ec == bhttp::error::need_buffer) ec = {};
          if (ec) {
            self->Broken();
            done(ec, 0);
            return;
          }
          const size_t got = out.size() - self->parser_->get().body().size;
          if (got == 0 && !self->parser_->is_done()) {
            self->StartBodyRead(out, std::move(done));
            return;
          }
          if (self->parser_->is_done()) self->StartBackgroundRead();
          done({}, got);
        });
  }

  // While a handler runs with the whole body read, a pending read notices
  // the client leaving. Bytes of a pipelined next request are kept.
  void StartBackgroundRead() {
    if (bg_reading_ || closed_ || broken_ || buf_.size() > 0) return;
    bg_reading_ = true;
    sock_.async_read_some(buf_.prepare(kReadChunk),
                          [self = shared_from_this()](ErrorCode ec, size_t n) {
                            self->bg_reading_ = false;
                            if (ec) {
                              self->Broken();
                            } else {
                              self->buf_.commit(n);
                            }
                            if (self->awaiting_bg_) {
                              self->awaiting_bg_ = false;
                              self->Continue();
                            }
                          });
  }

  void WriteLast(std::string last, bool keep_alive) {
    keep_alive_ = keep_alive_ && keep_alive;
    if (closed_ || broken_ || last.empty()) {
      EndExchange();
      return;
    }
    last_ = std::move(last);
    asio::async_write(sock_, asio::buffer(last_),
                      [self = shared_from_this()](ErrorCode ec, size_t) {
                        if (ec) self->Broken();
                        self->EndExchange();
                      });
  }

  void EndExchange() {
    ex_.reset();
    last_.clear();
    if (bg_reading_ && !(closing_ || broken_ || !keep_alive_)) {
      // The pending read now waits for the next request.
      awaiting_bg_ = true;
      Arm(srv_.options.idle_timeout, Phase::kIdle);
      return;
    }
    Continue();
  }

  // After a reply: the next request, or the end of the connection.
  void Continue() {
    if (closed_) return;
    if (closing_ || broken_ || !keep_alive_) {
      Linger();
      return;
    }
    if (!parser_->is_done()) {
      // The client is still to send a body nobody asked for.
      if (expect_continue_ && !sent_continue_) {
        Linger();
        return;
      }
      drained_ = 0;
      Drain();
      return;
    }
    ReadNext();
  }

  void Drain() {
    auto& b = parser_->get().body();
    b.data = scratch_.data();
    b.size = scratch_.size();
    b.more = true;
    Arm(srv_.options.idle_timeout, Phase::kDrain);
    bhttp::async_read_some(sock_, buf_, *parser_,
                           [self = shared_from_this()](ErrorCode ec, size_t) {
                             self->Disarm();
                             if (ec == bhttp::error::need_buffer) ec = {};
                             if (ec) {
                               self->Close();
                               return;
                             }
                             self->drained_ += self->scratch_.size() -
                                               self->parser_->get().body().size;
                             if (self->parser_->is_done()) {
                               self->ReadNext();
                             } else if (self->drained_ > kMaxDrain) {
                               self->Linger();
                             } else {
                               self->Drain();
                             }
                           });
  }

  void WriteErrorAndClose(int status, std::string_view detail = {}) {
    std::string text = std::to_string(status) + " " + std::string(StatusText(status));
    if (!detail.empty()) text += ": " + std::string(detail);
    last_ = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
            "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
            "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    asio::async_write(sock_, asio::buffer(last_),
                      [self = shared_from_this()](ErrorCode, size_t) { self->Linger(); });
  }

  // Ends the sending side and reads what the client still sends for a
  // moment, so that closing does not reset the reply before it is read.
  void Linger() {
    if (closed_) return;
    ErrorCode ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    Arm(kLinger, Phase::kLinger);
    LingerRead();
  }

  void LingerRead() {
    sock_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](ErrorCode ec, size_t) {
      if (ec) {
        self->Close();
        return;
      }
      self->LingerRead();
    });
  }

  // The peer is gone or a write failed: the request's context ends.
  void Broken() {
    broken_ = true;
    if (ex_) ex_->cancel.Cancel();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    Disarm();
    if (ex_) ex_->cancel.Cancel();
    ErrorCode ignored;
    sock_.close(ignored);
  }

  Server::Impl& srv_;
  const uint64_t id_;
  std::string remote_;

  // Strand only.
  tcp::socket sock_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  Phase phase_ = Phase::kIdle;
  boost::beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::shared_ptr<Exchange> ex_;  // the request being served
  std::string last_;              // the final write in flight
  std::array<asio::const_buffer, 8> out_bufs_;  // the handler's write in flight
  std::array<char, kReadChunk> scratch_{};
  size_t drained_ = 0;
  bool first_ = true;
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  bool sent_continue_ = false;
  bool bg_reading_ = false;
  bool awaiting_bg_ = false;
  bool timed_out_ = false;
  bool closing_ = false;
  bool broken_ = false;
  bool closed_ = false;

  // The handler's thread only.
  Exchange* worker_ex_ = nullptr;
};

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
  if (p > 65535) return Fail(Sprintf("listen tcp %s: invalid port", addr));
  out.port = static_cast<uint16_t>(p);
  return out;
}

}  // namespace

void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](ErrorCode ec, tcp::socket sock) {
    if (!acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      Report(Error(Sprintf("http: accept: %s", ec.message())));
      retry_delay = std::min(std::max(retry_delay * 2, std::chrono::milliseconds(5)),
                             std::chrono::milliseconds(1000));
      accept_retry.expires_after(retry_delay);
      accept_retry.async_wait([this](ErrorCode e) {
        if (!e) Accept();
      });
      return;
    }
    retry_delay = std::chrono::milliseconds(0);
    ErrorCode ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lock(mu);
      if (!shutting_down) {
        const uint64_t id = next_id++;
        conn = std::make_shared<Conn>(*this, std::move(sock), id);
        conns.emplace(id, conn);
      }
    }
    if (conn) conn->Start();
    Accept();
  });
}

Result<std::unique_ptr<Server>> Server::Start(ServerOptions options, Handler handler) {
  Result<ListenAddress> where = SplitAddress(options.addr);
  if (!where) return Fail(where.error());
  const int io_threads =
      options.io_threads > 0
          ? options.io_threads
          : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  auto impl = std::make_unique<Impl>(options, std::move(handler), io_threads);

  std::vector<tcp::endpoint> endpoints;
  ErrorCode ec;
  if (where->host.empty()) {
    endpoints.emplace_back(asio::ip::address_v6::any(), where->port);
    endpoints.emplace_back(asio::ip::address_v4::any(), where->port);
  } else if (asio::ip::address a = asio::ip::make_address(where->host, ec); !ec) {
    endpoints.emplace_back(a, where->port);
  } else {
    tcp::resolver resolver(impl->ioc);
    auto results = resolver.resolve(where->host, std::to_string(where->port), ec);
    if (ec) return Fail(Sprintf("listen tcp %s: %s", options.addr, ec.message()));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  std::optional<Error> last_error;
  bool bound = false;
  for (const tcp::endpoint& ep : endpoints) {
    ErrorCode e;
    tcp::acceptor& a = impl->acceptor;
    if (a.is_open()) a.close(e);
    const char* step = "socket";
    a.open(ep.protocol(), e);
    if (!e) a.set_option(tcp::acceptor::reuse_address(true), e);
    if (!e && ep.address().is_v6() && ep.address().is_unspecified()) {
      a.set_option(asio::ip::v6_only(false), e);  // "every interface" means both families
    }
    if (!e) {
      step = "bind";
      a.bind(ep, e);
    }
    if (!e) {
      step = "listen";
      a.listen(asio::socket_base::max_listen_connections, e);
    }
    if (!e) {
      bound = true;
      break;
    }
    last_error = Error::FromErrno(step, e.value());
  }
  if (!bound) {
    Error cause = last_error.value_or(Error("no address"));
    return Fail(Error(Sprintf("listen tcp %s: %s", options.addr, cause.message()), {cause}));
  }

  tcp::endpoint local = impl->acceptor.local_endpoint(ec);
  impl->port = local.port();
  impl->addr = FormatEndpoint(local);
  impl->work.emplace(impl->ioc.get_executor());
  Impl* raw = impl.get();
  asio::post(impl->accept_strand, [raw] { raw->Accept(); });
  for (int i = 0; i < io_threads; ++i) {
    impl->io_threads.emplace_back([raw] { raw->ioc.run(); });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Shutdown(Duration::zero()); }

const std::string& Server::addr() const { return impl_->addr; }

uint16_t Server::port() const { return impl_->port; }

namespace {

std::vector<std::shared_ptr<Conn>> LiveConns(Server::Impl& s) {
  std::vector<std::shared_ptr<Conn>> out;
  std::lock_guard lock(s.mu);
  for (auto& [id, weak] : s.conns) {
    if (auto c = weak.lock()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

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
  std::promise<void> stopped;
  asio::post(s.accept_strand, [&s, &stopped] {
    ErrorCode ignored;
    s.acceptor.close(ignored);
    s.accept_retry.cancel();
    stopped.set_value();
  });
  stopped.get_future().wait();

  for (auto& c : LiveConns(s)) {
    asio::post(c->executor(), [c] { c->BeginShutdown(); });
  }
  {
    std::unique_lock lock(s.mu);
    s.changed.wait_for(lock, Positive(grace), [&] { return s.active == 0; });
  }
  for (auto& c : LiveConns(s)) {
    asio::post(c->executor(), [c] { c->ForceClose(); });
  }
  {
    // With every socket closed, handlers fail their reads and writes.
    std::unique_lock lock(s.mu);
    s.changed.wait(lock, [&] { return s.active == 0; });
  }
  s.pool.Stop();
  {
    std::unique_lock lock(s.mu);
    s.changed.wait_for(lock, std::chrono::seconds(2), [&] { return s.conns.empty(); });
  }
  s.work.reset();
  s.ioc.stop();
  s.io_threads.clear();  // joins
}

}  // namespace tavik::http
