/*
 * Changes state outside the test and puts it back through object lifetimes: a constructor saves
 * what was there before changing it, and the destructor restores it. Nested objects therefore have
 * to end in the reverse order of their creation, as scopes do. Variables, time zone and default
 * log handler belong to the whole process, while the network namespace belongs to one thread.
 * Trouble is reported as a gtest failure rather than thrown, except that a refused namespace is
 * kept as text for the test to act on.
 */
#include "tests/support/process_state.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <ranges>

#include <gtest/gtest.h>

#include "base/environment.h"
#include "base/owned_fd.h"
#include "platform/log/logger.h"

namespace tavik::testsupport {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) {
  Set({std::move(name), std::move(value)});
}

ScopedEnv::ScopedEnv(std::initializer_list<Var> vars) {
  for (const Var& var : vars) Set(var);
}

void ScopedEnv::Set(const Var& var) {
  const auto& [name, value] = var;
  const Environment now = Environment::Process();
  std::optional<std::string_view> old = now.Lookup(name);
  // The old value is copied and saved before the change, because a view owns no bytes. An unset
  // variable is saved as nullopt, which keeps it distinct from one set to the empty string.
  saved_.emplace_back(name, old ? std::optional<std::string>(*old) : std::nullopt);
  Result<void> r = value ? SetProcessVariable(name, *value) : UnsetProcessVariable(name);
  if (!r) ADD_FAILURE() << "set " << name << ": " << r.error().message();
}

ScopedEnv::~ScopedEnv() {
  // Backwards, so a name given twice ends as it was before the first.
  for (const auto& [name, value] : saved_ | std::views::reverse) {
    if (value) {
      (void)SetProcessVariable(name, *value);
    } else {
      (void)UnsetProcessVariable(name);
    }
  }
}

ScopedTZ::ScopedTZ(std::string tz) : env_(std::in_place, "TZ", std::move(tz)) { ::tzset(); }

ScopedTZ::~ScopedTZ() {
  // The variable has to be back before tzset runs, or the C library would load the temporary zone
  // again. A plain member would be destroyed only after this body, hence the optional.
  env_.reset();
  ::tzset();
}

class CapturedLog::Handler final : public log::Handler {
 public:
  bool Enabled(log::Level) const override { return true; }
  Result<void> Handle(const log::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
    return {};
  }
  // Handing back this same handler keeps the records of derived loggers in the one list. The
  // attributes or group passed in are not stored.
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) override { return shared_from_this(); }
  std::shared_ptr<log::Handler> WithGroup(std::string_view) override { return shared_from_this(); }

  std::vector<log::Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<log::Record> records_;
};

// The order of the members matters: handler_ is declared first, so it exists by the time
// SetDefault installs it and returns the handler it replaces.
CapturedLog::CapturedLog() : handler_(std::make_shared<Handler>()), previous_(log::SetDefault(handler_)) {}

CapturedLog::~CapturedLog() { log::SetDefault(previous_); }

std::vector<log::Record> CapturedLog::Records() const { return handler_->Records(); }

std::vector<std::string> CapturedLog::Messages() const {
  std::vector<std::string> out;
  // Records() returns a copy, so moving the messages out leaves the stored records whole and a
  // later call sees them again.
  for (log::Record& r : handler_->Records()) out.push_back(std::move(r.message));
  return out;
}

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads back. The
// socket never listens and closes on return, leaving the port for the caller. After a failure the
// result is 0.
uint16_t FreeLoopbackPort() {
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "no free loopback port: " << std::strerror(errno);
  }
  return ntohs(a.sin_port);
}

PrivateNetwork::PrivateNetwork() {
  // Opened before unshare, since this descriptor is the way back. The path names the thread,
  // because /proc/self would show the main thread's namespace.
  previous_.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!previous_.valid()) {
    refusal_ = std::string("open /proc/thread-self/ns/net: ") + std::strerror(errno);
    return;
  }
  // Only this thread moves: the network namespace is a thread's own.
  if (::unshare(CLONE_NEWNET) != 0) {
    refusal_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    // With no saved namespace, Leave does nothing in the destructor; the thread never moved.
    previous_.reset();
    return;
  }
  // A new namespace's loopback starts down.
  OwnedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd.valid() && ::ioctl(fd.get(), SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    // The flags were read first so that IFF_UP is added to them and the others stay as they are.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = ::ioctl(fd.get(), SIOCSIFFLAGS, &ifr) == 0;
  }
  // The text is built before the socket closes and Leave runs, as either may overwrite errno.
  if (!up) refusal_ = std::string("loopback up in a new network namespace: ") + std::strerror(errno);
  fd.reset();
  if (!up) Leave();
}

PrivateNetwork::~PrivateNetwork() { Leave(); }

void PrivateNetwork::Leave() {
  if (!previous_.valid()) return;
  // setns moves only the calling thread, so the object must be destroyed on the thread that made
  // it.
  if (::setns(previous_.get(), CLONE_NEWNET) != 0) ADD_FAILURE() << "back to the thread's network namespace: " << std::strerror(errno);
  previous_.reset();
}

}  // namespace tavik::testsupport
