// The access check against a peer on another host: a network namespace
// joined to this one by a veth pair (TEST-NET-1 addresses), made by the
// test. Both ends live in namespaces of the test's own, so the machine's
// network sees no change (a browser running beside would drop its requests
// in flight). Needs the rights to make them; refused, the test is skipped
// and says so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/owned_fd.h"
#include "base/strings.h"
#include "platform/process/process.h"
#include "tests/service/service_fixture.h"
#include "tests/service/wire_client.h"
#include "tests/support/process_state.h"
#include "tests/support/time_limits.h"

namespace tavik::testservice {
namespace {

constexpr std::string_view kHostAddr = "192.0.2.1";
constexpr std::string_view kPeerAddr = "192.0.2.2";

process::Outcome Ip(std::vector<std::string> args) {
  return process::Run({.program = "ip", .args = std::move(args), .output = process::Output::kCombined},
                      Context().WithTimeout(testsupport::Limit(std::chrono::seconds(30))));
}

// The namespace and its link, removed again at the end.
class PeerNamespace {
 public:
  PeerNamespace()
      : ns_(Sprintf("tavik-t%d", static_cast<int>(::getpid()))),
        host_if_(Sprintf("tvh%d", static_cast<int>(::getpid() % 100000))),
        peer_if_(Sprintf("tvn%d", static_cast<int>(::getpid() % 100000))) {
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", ns_},
        {"link", "add", host_if_, "type", "veth", "peer", "name", peer_if_},
        {"link", "set", peer_if_, "netns", ns_},
        {"addr", "add", std::string(kHostAddr) + "/24", "dev", host_if_},
        {"link", "set", host_if_, "up"},
        {"-n", ns_, "addr", "add", std::string(kPeerAddr) + "/24", "dev", peer_if_},
        {"-n", ns_, "link", "set", peer_if_, "up"},
        {"-n", ns_, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      process::Outcome out = Ip(step);
      if (!out.ok()) {
        refusal_ = "ip " + strings::Join(step, " ") + ": " + out.stdout_text;
        return;
      }
    }
  }
  ~PeerNamespace() {
    (void)Ip({"link", "del", host_if_});
    (void)Ip({"netns", "del", ns_});
  }

  // Why the namespace could not be made; empty when it was.
  const std::string& refusal() const { return refusal_; }

  // Whether the host's end of the link reports it running within `limit`:
  // once it is, a link that carries traffic answers within moments. Asked
  // through a socket of the calling thread's namespace, where the host end
  // is; /sys shows the namespace it was mounted in.
  bool LinkUp(std::chrono::seconds limit) const {
    OwnedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    const auto deadline = std::chrono::steady_clock::now() + testsupport::Limit(limit);
    for (;;) {
      ifreq ifr{};
      std::strncpy(ifr.ifr_name, host_if_.c_str(), IFNAMSIZ - 1);
      if (::ioctl(fd.get(), SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) != 0 &&
          (ifr.ifr_flags & IFF_RUNNING) != 0) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // One exchange made from inside the namespace (on a thread of its own,
  // which alone joins it), retried for `retry` while the link comes up.
  WireReply Exchange(const Peer& peer, const std::string& request, std::chrono::seconds retry) {
    WireReply reply;
    std::thread t([&] {
      OwnedFd fd(::open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.valid() || ::setns(fd.get(), CLONE_NEWNET) != 0) return;
      fd.reset();
      const auto deadline = std::chrono::steady_clock::now() + testsupport::Limit(retry);
      for (;;) {
        reply = testservice::Exchange(peer, request);
        if (reply.status != 0 || std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    t.join();
    return reply;
  }

 private:
  std::string ns_, host_if_, peer_if_;
  std::string refusal_;
};

TEST(AdminRemotePeerTest, AnotherHostNeedsTheToken) {
  // The host's end, and the service, in a namespace of this thread's own.
  testsupport::PrivateNetwork net;
  if (!net.refusal().empty()) GTEST_SKIP() << "no network namespace for the host's end here: " << net.refusal();
  PeerNamespace ns;
  if (!ns.refusal().empty()) GTEST_SKIP() << "no network namespace for a remote peer here: " << ns.refusal();
  auto svc = Service::Start({.addr = std::string(kHostAddr) + ":0", .admin_token = "tok"});
  ASSERT_TRUE(svc.has_value()) << svc.error().message();
  const Peer peer{.from = "", .to = std::string(kHostAddr), .port = (*svc)->port()};
  const std::string host = (*svc)->addr();
  struct Case {
    const char* name;
    WireRequest q;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", {.target = "/api/admin-token", .host = host}, 403},
      {"right header", {.target = "/api/admin-token", .host = host, .headers = {{"X-Admin-Token", "tok"}}}, 200},
      {"right query", {.target = "/api/metrics?admin_token=tok", .host = host}, 200},
      {"wrong header", {.target = "/api/admin-token", .host = host, .headers = {{"X-Admin-Token", "TOK"}}}, 403},
      {"forwarded as loopback",
       {.target = "/api/admin-token", .host = "127.0.0.1", .headers = {{"X-Forwarded-For", "127.0.0.1"}}}, 403},
      {"profiling page", {.target = "/api/debug/pprof/", .host = host}, 403},
  };
  // Some sandboxes make the link but carry nothing over it.
  if (!ns.LinkUp(std::chrono::seconds(10)) ||
      ns.Exchange(peer, Format(cases[0].q), std::chrono::seconds(2)).status == 0) {
    GTEST_SKIP() << "the veth link carries no traffic here: no remote peer";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireReply r = ns.Exchange(peer, Format(c.q), std::chrono::seconds(0));
    EXPECT_EQ(r.status, c.status) << r.body;
  }
}

}  // namespace
}  // namespace tavik::testservice
