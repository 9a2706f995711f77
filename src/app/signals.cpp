#include "app/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/owned_fd.h"

namespace tavik::app {

struct SignalSubscription::State {
  std::vector<int> signals;
  std::function<void(int)> on_signal;
  std::mutex mu;  // guards slot
  std::condition_variable_any cv;
  std::optional<int> slot;
};

namespace {

// SIGHUP too, so a closed terminal or a dropped ssh session stops a command
// as Ctrl-C does, unless the process was started to ignore it (nohup).
constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP};
constexpr unsigned char kWake = 0;  // not a signal number: ends the reader

int g_write_fd = -1;

extern "C" void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t n = ::write(g_write_fd, &b, 1);
  (void)n;  // a full pipe drops the signal: thousands are already waiting
  errno = saved;
}

class Dispatcher {
 public:
  Dispatcher() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_fd_.reset(fds[0]);
    write_fd_.reset(fds[1]);
    ::fcntl(write_fd_.get(), F_SETFL, O_NONBLOCK);
    g_write_fd = write_fd_.get();
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, nullptr);
    for (int sig : kCaught) {
      struct sigaction was {};
      if (sig == SIGHUP && ::sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
      caught_.push_back(sig);
      struct sigaction sa {};
      sa.sa_handler = OnSignal;
      sa.sa_flags = SA_RESTART;
      ::sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
    }
    reader_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }

  ~Dispatcher() {
    if (!read_fd_.valid()) return;
    // A process already stopping by a signal stays deaf to later ones
    // through its last moments.
    for (int sig : caught_) ::signal(sig, delivered_.load() ? SIG_IGN : SIG_DFL);
    reader_.request_stop();
    unsigned char b = kWake;
    ssize_t n = ::write(write_fd_.get(), &b, 1);
    (void)n;
    if (reader_.joinable()) reader_.join();
    g_write_fd = -1;
    write_fd_.reset();
    read_fd_.reset();
  }

  void Add(std::shared_ptr<SignalSubscription::State> s) {
    std::lock_guard lock(mu_);
    subs_.push_back(std::move(s));
  }

  void Remove(const SignalSubscription::State* s) {
    std::lock_guard lock(mu_);
    std::erase_if(subs_, [s](const auto& p) { return p.get() == s; });
  }

 private:
  void Loop(std::stop_token stop) {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(read_fd_.get(), &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (b == kWake) {
        if (stop.stop_requested()) return;
        continue;
      }
      Deliver(b);
    }
  }

  void Deliver(int sig) {
    std::vector<std::shared_ptr<SignalSubscription::State>> to;
    {
      std::lock_guard lock(mu_);
      for (const auto& s : subs_) {
        if (std::ranges::find(s->signals, sig) != s->signals.end()) to.push_back(s);
      }
    }
    if (to.empty()) {
      // Once a stop has been handed to someone, the process is on its way
      // out and later signals are ignored (the exit watchdog bounds the
      // rest); before that, the signal ends the process as it would without
      // us.
      if (delivered_.load()) return;
      ::signal(sig, SIG_DFL);
      ::kill(::getpid(), sig);
      return;
    }
    delivered_.store(true);
    for (const auto& s : to) {
      {
        std::lock_guard lock(s->mu);
        if (!s->slot) s->slot = sig;
      }
      s->cv.notify_all();
      if (s->on_signal) s->on_signal(sig);
    }
  }

  std::vector<int> caught_;  // those of kCaught whose handler is ours
  OwnedFd read_fd_;
  OwnedFd write_fd_;
  std::mutex mu_;  // guards subs_
  std::vector<std::shared_ptr<SignalSubscription::State>> subs_;
  std::atomic<bool> delivered_{false};  // some signal reached a subscriber
  std::jthread reader_;  // last: joined before the rest goes
};

Dispatcher& TheDispatcher() {
  static Dispatcher d;
  return d;
}

}  // namespace

void InstallSignalHandlers() { (void)TheDispatcher(); }

SignalSubscription::SignalSubscription(std::initializer_list<int> signals, std::function<void(int)> on_signal)
    : state_(std::make_shared<State>()) {
  state_->signals.assign(signals.begin(), signals.end());
  state_->on_signal = std::move(on_signal);
  TheDispatcher().Add(state_);
}

SignalSubscription::~SignalSubscription() { TheDispatcher().Remove(state_.get()); }

std::optional<int> SignalSubscription::Wait(std::stop_token stop) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, stop, [&] { return state_->slot.has_value(); });
  return std::exchange(state_->slot, std::nullopt);
}

std::optional<int> SignalSubscription::TryReceive() {
  std::lock_guard lock(state_->mu);
  return std::exchange(state_->slot, std::nullopt);
}

void EndBySignal(int sig) {
  ::signal(sig, SIG_DFL);
  ::kill(::getpid(), sig);
  // The signal ends the process from whichever thread takes it; should it
  // not, the exit status still says which signal it was.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ::_exit(128 + sig);
}

SignalContext::SignalContext(std::initializer_list<int> signals)
    : ctx_(source_.context()), sub_(signals, [src = source_](int) mutable { src.Cancel(); }) {}

}  // namespace tavik::app
