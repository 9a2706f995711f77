// Test helpers around state the whole process shares: its variables, its
// logger, loopback ports and the network a thread sees.
//
//   testsupport::ScopedEnv env{{"HOME", home.path()}, {"TAVIK_X", std::nullopt}};
//   testsupport::ScopedTZ tz("Asia/Shanghai");
//   testsupport::CapturedLog log;              // the process logger's records
//   ... code under test ...
//   EXPECT_THAT(log.Messages(), ElementsAre("..."));
//
// Process variables are not thread-safe to change: set them while no other
// thread of the test reads them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/owned_fd.h"
#include "platform/log/handler.h"

namespace tavik::testsupport {

// Sets process variables (a value of nullopt removes the variable) for the
// object's lifetime, then puts each back as it was: the old value, or
// unset when it was unset before.
class ScopedEnv {
 public:
  using Var = std::pair<std::string, std::optional<std::string>>;

  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(std::initializer_list<Var> vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const Var& var);
  std::vector<Var> saved_;  // in the order set, put back in reverse
};

// TZ for the object's lifetime, with the C library's zone reloaded on the
// way in and out.
class ScopedTZ {
 public:
  explicit ScopedTZ(std::string tz);
  ~ScopedTZ();
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

// The process logger's handler for the object's lifetime: keeps every
// record, from any thread, at every level; the previous handler comes back
// at the end.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<log::Record> Records() const;
  // The records' messages, in order.
  std::vector<std::string> Messages() const;

 private:
  class Handler;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<log::Handler> previous_;
};

// A loopback port nothing listens on at the time of the call: for a server
// to start on, or for a client to find closed.
uint16_t FreeLoopbackPort();

// The calling thread in a network namespace of its own for the object's
// lifetime, with nothing in it but its loopback (up), then back where it
// was: a test that listens on every interface ("0.0.0.0", "[::]") reaches
// only that loopback, and nothing outside reaches it.
//
//   testsupport::PrivateNetwork net;
//   if (!net.refusal().empty()) GTEST_SKIP() << net.refusal();
//   ... start a server on "0.0.0.0:0", dial 127.0.0.1 from this thread ...
//
// Threads and child processes the thread starts meanwhile are inside too,
// and stay there: start only what ends with the scope. A socket keeps the
// namespace it was made in. Needs CAP_SYS_ADMIN; refused, refusal() says
// why and the thread is where it was.
class PrivateNetwork {
 public:
  PrivateNetwork();
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // Why there is no namespace; empty when there is.
  const std::string& refusal() const { return refusal_; }

 private:
  void Leave();

  OwnedFd previous_;  // the namespace the thread had
  std::string refusal_;
};

}  // namespace tavik::testsupport
