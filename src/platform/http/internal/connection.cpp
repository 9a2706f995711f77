#include "platform/http/internal/connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <utility>

namespace tavik::http::internal {

namespace {

// A handler that leaves more of a body unread than this costs the connection.
constexpr size_t kMaxDrain = 256 * 1024;
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// "0\r\n\r\n", the shortest whole chunked body.
constexpr size_t kMinChunkedBody = 5;

}  // namespace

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
      if (!BeginServing()) {
        BeginLinger();
        return;
      }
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
      if (BeginServing()) return true;
      Linger();
      return false;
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

// Its caller has begun serving it.
void Conn::Handle() {
  struct Served {
    Conn& c;
    ~Served() { c.EndServing(Clock::now()); }
  } served{*this};
  RequestInit init;
  init.method = parser_->method();
  init.target = parser_->target();
  init.version = parser_->version() >= 11 ? 11 : 10;
  init.headers.Reserve(parser_->fields().size());
  for (const auto& [name, value] : parser_->fields()) init.headers.Add(name, value);
  init.remote_addr = remote_;
  init.connection_id = id_;
  if (parser_->chunked() && parser_->codings_end_in_chunked()) {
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
    WaitingOnClient waiting(*this);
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

}  // namespace tavik::http::internal
