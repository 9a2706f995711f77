/*
 * Turns the ad-sync configuration into report rows, with problems carried as text in the rows
 * instead of errors. After two early exits, check probes yt-dlp if that mode is on, dials each
 * used endpoint in table order and judges the accounts in configured order. A dial runs through
 * dialHTTPS, which cuts the host out of the endpoint, has Resolve turn it into addresses and gives
 * each to ConnectOnce until one accepts. The steps of a dial watch the same Context, so a slow
 * lookup leaves less time for connecting and for later endpoints.
 */
#include "adsync/doctor_check.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "adsync/globals.h"
#include "adsync/provider.h"
#include "base/format.h"
#include "base/owned_fd.h"
#include "base/strings.h"
#include "config/settings.h"
#include "platform/process/process.h"

namespace tavik::adsync {
namespace {

constexpr std::string_view kComponent = "广告素材同步";

// One asynchronous name lookup. getaddrinfo itself cannot be bounded, so the
// lookup runs on glibc's resolver thread and the caller waits for it only
// until its context ends. Two references: the caller's and the completion
// notification's; whichever drops the last frees the lookup, so a lookup
// the caller gave up on is freed when the resolver is done with it.
struct Lookup {
  // Owned here because cb.ar_name and cb.ar_request point at this string and the hints below. The
  // resolver may read them after Resolve has returned, so they must live and stay put as long as
  // the Lookup does.
  std::string host;
  addrinfo hints{};
  gaicb cb{};
  std::mutex mu;  // guards done
  // The _any variant has the wait overloads that take a stop token, which Resolve uses to wake on
  // cancellation as well as on completion.
  std::condition_variable_any cv;
  bool done = false;
  std::atomic<int> refs{2};
};

// fetch_sub returns the count before the decrement: the first caller sees 2 and leaves the lookup
// alone, the second sees 1 and frees it. The result list goes with it, so nothing may point into
// that list afterwards.
void Release(Lookup* l) {
  if (l->refs.fetch_sub(1) == 1) {
    if (l->cb.ar_result != nullptr) ::freeaddrinfo(l->cb.ar_result);
    delete l;
  }
}

// Runs on a thread glibc starts for the notification, possibly after Resolve has given up. Its own
// reference keeps the mutex and the condition variable alive through notify_all, so Release has to
// stay the last step.
void LookupDone(sigval v) {
  auto* l = static_cast<Lookup*>(v.sival_ptr);
  {
    std::lock_guard lock(l->mu);
    l->done = true;
  }
  l->cv.notify_all();
  Release(l);
}

// The context's end as Go's dialer words it.
std::string EndText(const Context& ctx) { return ctx.Cancelled() ? "operation was canceled" : "i/o timeout"; }

// Holds an IPv4 or IPv6 address in one buffer; len says how much of it counts. The port inside
// stays 0 until ConnectOnce fills it in on a copy.
struct Addr {
  sockaddr_storage sa{};
  socklen_t len = 0;
  int family = 0;
};

// An IP literal needs no lookup.
std::optional<Addr> Literal(const std::string& host) {
  Addr a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.sa);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    a.len = sizeof(sockaddr_in);
    a.family = AF_INET;
    return a;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    a.len = sizeof(sockaddr_in6);
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

Result<std::vector<Addr>> Resolve(const Context& ctx, const std::string& host) {
  if (std::optional<Addr> literal = Literal(host)) return std::vector<Addr>{*literal};
  auto* l = new Lookup();
  l->host = host;
  // AF_UNSPEC asks for IPv4 and IPv6 addresses alike; SOCK_STREAM keeps an address from being
  // listed once more for each other socket type.
  l->hints.ai_family = AF_UNSPEC;
  l->hints.ai_socktype = SOCK_STREAM;
  // Points at the copy in the lookup, not at the parameter, which may be gone while the resolver
  // is still working.
  l->cb.ar_name = l->host.c_str();
  l->cb.ar_request = &l->hints;
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD;
  sev.sigev_value.sival_ptr = l;
  sev.sigev_notify_function = LookupDone;
  gaicb* list[] = {&l->cb};
  if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &sev); rc != 0) {
    Release(l);
    Release(l);
    return Fail(Sprintf("dial tcp: lookup %s: %s", host, ::gai_strerror(rc)));
  }
  bool finished = false;
  {
    std::unique_lock lock(l->mu);
    // The predicate covers a notification that arrives before the wait begins. Both waits return
    // its final value, so a lookup that completes right at the deadline still counts as finished.
    auto ready = [l] { return l->done; };
    if (std::optional<Context::Clock::time_point> deadline = ctx.deadline()) {
      finished = l->cv.wait_until(lock, ctx.token(), *deadline, ready);
    } else {
      finished = l->cv.wait(lock, ctx.token(), ready);
    }
  }
  if (!finished) {
    // Not yet started: taken off the queue, no notification will come.
    if (::gai_cancel(&l->cb) == EAI_CANCELED) Release(l);
    // The caller's own reference goes after gai_cancel, which still needs l->cb.
    Release(l);
    return Fail(Sprintf("dial tcp: lookup %s: %s", host, EndText(ctx)));
  }
  const int rc = ::gai_error(&l->cb);
  if (rc != 0) {
    Release(l);
    // The two codes for a name without addresses share Go's wording, so callers see one text for
    // both.
    const std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host"
                            : rc == EAI_SYSTEM                    ? std::strerror(errno)
                                                                  : ::gai_strerror(rc);
    return Fail(Sprintf("dial tcp: lookup %s: %s", host, why));
  }
  // The addresses are copied out because the Release below may free the list they come from.
  std::vector<Addr> out;
  for (const addrinfo* ai = l->cb.ar_result; ai != nullptr; ai = ai->ai_next) {
    // Keeps the memcpy inside the fixed buffer. If no entry passes, the empty result is reported
    // as an unknown host.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Addr a;
    std::memcpy(&a.sa, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    a.family = ai->ai_family;
    out.push_back(a);
  }
  Release(l);
  if (out.empty()) return Fail(Sprintf("dial tcp: lookup %s: no such host", host));
  return out;
}

// One connection attempt within the context; the socket is closed again.
Result<void> ConnectOnce(const Context& ctx, const Addr& a, uint16_t port, const std::string& shown) {
  // Non-blocking, so that connect returns at once with EINPROGRESS and the waiting happens in
  // poll, where it can be bounded.
  OwnedFd fd(::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(Sprintf("dial tcp %s: %s", shown, Error::FromErrno("socket", errno).message()));
  Addr to = a;
  // The port sits in a family-specific field and has to be in network byte order.
  if (to.family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&to.sa)->sin_port = htons(port);
  } else if (to.family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&to.sa)->sin6_port = htons(port);
  }
  auto failed = [&](int err) {
    return Fail(Sprintf("dial tcp %s: %s", shown, Error::FromErrno("connect", err).message()));
  };
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to.sa), to.len) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; other errors, such as an
    // immediate refusal, are final.
    if (errno != EINPROGRESS) return failed(errno);
    for (;;) {
      // Tested before each poll, so timeouts and interrupted polls come back here and the loop
      // ends once the context does.
      if (ctx.Done()) {
        return Fail(Sprintf("dial tcp %s: %s", shown, EndText(ctx)));
      }
      // Short slices, so a cancellation is seen as well as the deadline.
      int wait_ms = 100;
      if (std::optional<Context::Clock::duration> left = ctx.Remaining()) {
        // Rounded up, so a remainder of 0.3 ms waits 1 ms instead of spinning with a zero timeout.
        // With 250 ms left the slice is 100, with 40 ms left it is 40, and a deadline already
        // passed gives 0.
        wait_ms = static_cast<int>(std::clamp<int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(*left).count(), 0, 100));
      }
      pollfd p{.fd = fd.get(), .events = POLLOUT, .revents = 0};
      const int n = ::poll(&p, 1, wait_ms);
      if (n < 0 && errno != EINTR) return failed(errno);
      if (n <= 0) continue;
      int err = 0;
      socklen_t len = sizeof(err);
      // A socket also becomes ready when its connection attempt fails, so readiness proves nothing
      // by itself. SO_ERROR holds the outcome, with 0 meaning connected.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return failed(errno);
      if (err != 0) return failed(err);
      break;
    }
  }
  // Closed explicitly so that a failing close is reported; the early returns above leave closing
  // to OwnedFd.
  if (fd.Close() != 0) return Fail(Sprintf("close tcp %s: %s", shown, Error::FromErrno("close", errno).message()));
  return {};
}

// Ties a platform name to its endpoint through a member pointer, so the table stays constant while
// the address is read from the Endpoints in force when check runs.
struct EndpointRow {
  std::string_view platform;
  std::string Endpoints::*endpoint;
  std::string_view component;
};

constexpr std::string_view kOcean = "巨量开放平台 API 端点";

// The order here is the order of the endpoint rows, and names match exactly, case included. A
// platform added here also needs a branch in AccountRow, or its accounts are reported as having an
// invalid platform.
const EndpointRow kEndpointRows[] = {
    {"meta", &Endpoints::meta_graph, "Meta Graph API 端点"},
    {"google", &Endpoints::google_ads, "Google Ads API 端点"},
    {"oceanengine", &Endpoints::oceanengine, kOcean},
    {"qianchuan", &Endpoints::qianchuan, kOcean},
    {"tencent", &Endpoints::tencent, "腾讯广告 Marketing API 端点"},
};

// The account's own row: the platform's requirements, then the folder.
doctor::Status AccountRow(const daemoncfg::AdSyncAccount& a) {
  // Starts as not OK, so every early return through missing is a failure and only the end of the
  // function turns the row good.
  doctor::Status row{.Component = "账号 " + a.ID, .OK = false, .Detail = ""};
  auto missing = [&](std::string detail) {
    row.Detail = std::move(detail);
    return row;
  };
  if (a.Platform == "meta") {
    // The token is trimmed before the test, so one made of blanks counts as missing. The
    // credentials of the other platforms are only tested for being empty.
    if (strings::TrimSpace(a.Token).empty()) return missing("Meta 账号缺少 token（长效 access token，ads_read 权限）");
  } else if (a.Platform == "google") {
    if (a.DeveloperToken.empty() || a.ClientID.empty() || a.ClientSecret.empty() || a.RefreshToken.empty()) {
      return missing("Google 账号缺 developer_token / client_id / client_secret / refresh_token");
    }
  } else if (a.Platform == "tencent") {
    // Application credentials are tested before the authorisation tokens, so an account lacking
    // both is told about the credentials first.
    if (a.TencentClientID.empty() || a.TencentClientSecret.empty()) {
      return missing("腾讯账号缺 tencent_client_id / tencent_client_secret（开发者门户应用凭据）");
    }
    if (a.TencentAccessToken.empty() || a.TencentRefreshToken.empty()) {
      return missing("腾讯账号缺少授权 token（面板表单填授权码 auth_code 换取）");
    }
  } else if (a.Platform == "oceanengine" || a.Platform == "qianchuan") {
    const std::string name = a.Platform == "oceanengine" ? "巨量引擎" : "巨量千川";
    if (a.OceanAppID.empty() || a.OceanSecret.empty()) {
      return missing(name + "账号缺 ocean_app_id / ocean_secret（开放平台应用凭据）");
    }
    if (a.OceanAccessToken.empty() || a.OceanRefreshToken.empty()) {
      return missing(name + "账号缺少授权 token（面板表单填授权码 auth_code 换取）");
    }
  } else {
    return missing("platform 取值不合法（可选 meta / google / oceanengine / qianchuan / tencent）");
  }
  if (strings::TrimSpace(a.Folder).empty()) return missing("缺少同步目标文件夹");
  row.OK = true;
  // A disabled account with complete settings is still OK; only the wording differs.
  row.Detail = (a.Enabled ? "配置完整；目标 " : "已停用；目标 ") + a.Folder;
  return row;
}

}  // namespace

Result<void> dialHTTPS(const Context& ctx, std::string_view endpoint, uint16_t port) {
  std::string_view host = endpoint;
  if (size_t at = host.find("://"); at != std::string_view::npos) host.remove_prefix(at + 3);
  if (size_t slash = host.find('/'); slash != std::string_view::npos) host = host.substr(0, slash);
  // A colon left in the host marks an IPv6 literal, so "::1" with port 443 shows as "[::1]:443".
  // The endpoint must therefore not carry a port of its own.
  const std::string shown = host.find(':') != std::string_view::npos
                                ? Sprintf("[%s]:%d", host, static_cast<int>(port))
                                : Sprintf("%s:%d", host, static_cast<int>(port));
  if (auto e = ctx.Err()) return Fail(Sprintf("dial tcp %s: %s", shown, EndText(ctx)));
  Result<std::vector<Addr>> addrs = Resolve(ctx, std::string(host));
  if (!addrs) return Fail(addrs.error());
  // Like Go's dialer: each address in turn, the first failure reported.
  std::optional<Error> first;
  for (const Addr& a : *addrs) {
    Result<void> r = ConnectOnce(ctx, a, port, shown);
    if (r) return {};
    if (!first) first = r.error();
    if (ctx.Done()) break;
  }
  // first is set whenever this is reached: Resolve succeeds only with at least one address, and
  // the loop leaves early only on success or after recording a failure.
  return Fail(*first);
}

std::vector<doctor::Status> check(const config::Config& cfg, const daemoncfg::AdSyncConfig* section,
                                  const doctorDial& dial) {
  // Tested before the disabled switch, so a configuration without accounts reads as unconfigured
  // even while syncing is disabled.
  if (section == nullptr || section->Accounts.empty()) {
    return {{std::string(kComponent), true, "未配置账号（配置面板「广告素材」页可视化管理）"}};
  }
  const Globals g = GlobalsFrom(cfg, section);
  if (g.Disabled) return {{std::string(kComponent), true, "已禁用（TAVIK_ADSYNC_DISABLED=1）"}};

  std::vector<doctor::Status> rows;
  rows.push_back({std::string(kComponent), true,
                  Sprintf("%d 个账号，周期 %s，回看 %d 天", section->Accounts.size(), FormatDuration(g.Interval),
                          g.Lookback)});

  if (strings::EqualFoldAscii(g.GoogleVideo, "ytdlp")) {
    const std::string tool = section->YtdlpPath.empty() ? "yt-dlp" : section->YtdlpPath;
    if (process::LookPath(tool)) {
      rows.push_back({"yt-dlp", true, tool + "（注意：下载 YouTube 内容违反其服务条款，风险自担）"});
    } else {
      rows.push_back({"yt-dlp", false,
                      "google_video=ytdlp 但未找到 yt-dlp（安装：brew install yt-dlp / pipx install yt-dlp，或配置 "
                      "[adsync].ytdlp_path）"});
    }
  }

  // Collects each platform once, so three Meta accounts cause one dial. Disabled accounts count
  // too, and unknown names match no table row.
  std::set<std::string> used;
  for (const daemoncfg::AdSyncAccount& a : section->Accounts) used.insert(a.Platform);
  const Endpoints endpoints = Endpoints::Current();
  // The clock starts here, after the yt-dlp search, and runs across the whole loop. Once it has
  // run out, the remaining endpoints fail at once in dialHTTPS.
  const Context budget = Context().WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(dial.budget));
  bool ocean_tried = false;
  for (const EndpointRow& e : kEndpointRows) {
    if (!used.contains(std::string(e.platform))) continue;
    const bool ocean = e.platform == "oceanengine" || e.platform == "qianchuan";
    // With both Ocean platforms in use, the first row dials and sets ocean_tried, and the second
    // is skipped. With only qianchuan in use, its own endpoint is dialled under the same label.
    if (ocean && ocean_tried) continue;
    ocean_tried = ocean_tried || ocean;
    if (Result<void> r = dialHTTPS(budget, endpoints.*e.endpoint, dial.port); r) {
      rows.push_back({std::string(e.component), true, "可达"});
    } else {
      rows.push_back({std::string(e.component), false, "不可达: " + r.error().message()});
    }
  }

  for (const daemoncfg::AdSyncAccount& a : section->Accounts) rows.push_back(AccountRow(a));
  return rows;
}

}  // namespace tavik::adsync
