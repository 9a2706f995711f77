/*
 * Runs the update cycle: fetch and judge a manifest, download the chosen asset to a staging file,
 * verify it, swap it in, then start the new program. Check stores the manifest and the picked
 * asset; BeginApply hands out a copy of that asset and marks an install as running; ApplyAccepted
 * carries it out and records the outcome, and Restart works only once that has succeeded. State,
 * progress and messages are shared by callers and the two worker threads under mu_, which is not
 * held during network requests, the swap or the relaunch. threads_mu_ separately guards starting
 * and joining the threads.
 */
#include "update/manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <ctime>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/host.h"
#include "base/owned_fd.h"
#include "base/strings.h"
#include "platform/http/downloader.h"
#include "platform/http/url.h"
#include "platform/log/logger.h"
#include "update/executable.h"
#include "update/handoff.h"
#include "update/swap.h"
#include "update/version.h"

namespace tavik::update {

namespace {

using namespace std::chrono_literals;

constexpr size_t kManifestCap = 4 << 20;
constexpr auto kCheckTimeout = 15s;
// Wraps the periodic call of Check, which sets its own kCheckTimeout inside this limit.
constexpr auto kAutoCheckTimeout = 20s;
constexpr auto kAssetTimeout = std::chrono::minutes(30);

// The manifest sink's way of saying "enough": what came so far is decoded.
const Error kManifestFull = Error::Sentinel("update: manifest cap reached");

// Time as RFC 3339 in whole seconds with the local offset, "Z" for UTC.
std::string LocalRFC3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // Minutes east of UTC. The sign is split off before dividing so that neither part prints a minus
  // of its own: -12600 s gives -210, then 210, then "-03:30".
  long off = tm.tm_gmtoff / 60;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 60, off % 60);
  return out + buf;
}

// `url` with "t=<unix seconds>" added to its query, before any fragment, so
// that no cache on the way answers with an old manifest.
std::string WithTimestamp(std::string_view url, std::chrono::system_clock::time_point now) {
  // "m.json?x=1#top" becomes "m.json?x=1&t=1700000000#top" at that second. Without a '#', hash is
  // npos and base is the whole address.
  size_t hash = url.find('#');
  std::string_view base = url.substr(0, hash);
  std::string_view fragment = hash == std::string_view::npos ? "" : url.substr(hash);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string out(base);
  out += base.find('?') == std::string_view::npos ? "?t=" : "&t=";
  out += std::to_string(secs);
  out += fragment;
  return out;
}

// Updates run code, and the manifest's digest is all that vouches for the
// asset: so the manifest itself must come over https. Loopback hosts may
// use plain http, which is how tests serve it.
http::DownloadPolicy ManifestPolicy(std::string_view url) {
  http::DownloadPolicy p;
  p.schemes = {"https"};
  if (Result<http::URLParts> parts = http::ParseURLParts(url);
      parts && parts->scheme == "http" && http::IsLoopbackHost(parts->host)) {
    p.schemes.push_back("http");
  }
  // Applies to a loopback start as well: a test server on plain http can redirect only to https.
  p.redirect_schemes = {"https"};
  p.max_requests = 11;  // ten redirects, as the ordinary client follows them
  p.timeout = kCheckTimeout;
  // Longer than the whole time-out, so no periodic progress report falls due during the fetch.
  p.progress_interval = std::chrono::hours(24);
  p.accept = "application/json";
  p.texts = {
      .invalid_url = "update: 更新清单地址无效或未使用 HTTPS: %s",
      .too_many_redirects = "stopped after 10 redirects",
      .redirect_scheme = "update: 更新清单重定向到非 HTTPS 地址 %s",
      .status = "拉取更新清单失败: HTTP %d",
      .short_transfer = "读取更新清单失败: unexpected EOF",
  };
  return p;
}

http::DownloadPolicy AssetPolicy(const Asset& asset) {
  http::DownloadPolicy p;
  p.schemes = {"https", "http"};
  p.redirect_schemes = {"https"};
  p.max_requests = 0;  // only the time-out bounds a redirect chain
  p.expected_size = asset.Size;
  p.timeout = kAssetTimeout;
  p.progress_interval = std::chrono::hours(24);  // counted by the sink instead
  p.texts = {
      .invalid_url = "update: 更新资产地址无效: %s",
      .redirect_scheme = "update: 更新资产重定向到非 HTTPS 地址 %s",
      .status = "下载更新失败: HTTP %d",
      .size_mismatch = "下载更新失败: 响应大小 %d 与清单不符（应为 %d）",
      .short_transfer = "下载不完整（%d/%d 字节）",
  };
  return p;
}

// Whether a downloader error already says all (its text is the policy's
// own) or is a failure of the transport that the caller's text must wrap.
bool IsPolicyText(const Error& err) {
  return Is(err, http::ErrHTTPStatus) || Is(err, http::ErrBadDownloadURL) ||
         Is(err, http::ErrShortBody) || Is(err, http::ErrDownloadTooLarge);
}

// A file descriptor closed on every path.
class StagingFile {
 public:
  [[nodiscard]] Result<void> Open(const std::string& path) {
    // The mode has the execute bits because this very file becomes the program. O_NOFOLLOW makes
    // the open fail when the last path component is a symbolic link, and O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile.
    fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755));
    if (!fd_.valid()) return Fail(Error::FromErrno("open", path, errno));
    return {};
  }
  int fd() const { return fd_.get(); }
  [[nodiscard]] Result<void> Close(const std::string& path) {
    // Reported rather than ignored, since some file systems show a delayed write failure only at
    // close.
    if (fd_.Close() != 0) return Fail(Error::FromErrno("close", path, errno));
    return {};
  }

 private:
  OwnedFd fd_;
};

}  // namespace

// The pointer parameter only selects the overload for the type; its value is not used. The keys
// are the member names listed in BOOST_DESCRIBE_STRUCT, so renaming a member means changing both
// places.
json::FieldTable JsonFields(const AssetView*) {
  return {{"Version", {.name = "version"}},
          {"Filename", {.name = "filename"}},
          {"URL", {.name = "url"}},
          {"SHA256", {.name = "sha256"}},
          {"Size", {.name = "size"}}};
}

json::FieldTable JsonFields(const Status*) {
  return {{"Enabled", {.name = "enabled"}},
          {"ManifestURL", {.name = "manifest_url", .omit_empty = true}},
          {"CurrentVersion", {.name = "current_version"}},
          {"LatestVersion", {.name = "latest_version", .omit_empty = true}},
          {"UpdateAvailable", {.name = "update_available"}},
          {"Comparable", {.name = "comparable"}},
          {"State", {.name = "state"}},
          {"Downloaded", {.name = "downloaded", .omit_empty = true}},
          {"Total", {.name = "total", .omit_empty = true}},
          {"Error", {.name = "error", .omit_empty = true}},
          {"Note", {.name = "note", .omit_empty = true}},
          {"CheckedAt", {.name = "checked_at", .omit_empty = true}},
          {"Asset", {.name = "asset", .omit_empty = true}},
          {"Installer", {.name = "installer", .omit_empty = true}},
          {"PlatformSupported", {.name = "platform_supported"}}};
}

#ifndef TAVIK_UPDATE_MANIFEST_URL
#define TAVIK_UPDATE_MANIFEST_URL ""
#endif
// Initialised from a literal at compile time, so it can be read even while other static objects
// are being constructed.
const std::string_view kDefaultManifestURL = TAVIK_UPDATE_MANIFEST_URL;

std::string_view Manager::DisabledReason() const {
  if (Enabled()) return "";
  return IsDisabledURL(cfg_.ManifestURL) ? kChannelDisabled : kNoChannel;
}

std::string Manager::ResolveURL(std::string_view setting) {
  // Tested before the default is considered, so a setting that switches updates off never falls
  // back to the built-in address.
  if (IsDisabledURL(setting)) return "";
  std::string_view url = strings::TrimSpace(setting);
  return url.empty() ? std::string(kDefaultManifestURL) : std::string(url);
}

namespace {

Config WithDefaults(Config cfg) {
  // Logger, Swap and Relaunch are filled in here and later called without a check. Quit gets no
  // default: Restart tests for it and refuses when it is missing.
  if (!cfg.Logger) cfg.Logger = [](std::string_view line) { log::Print(line); };
  if (!cfg.Swap) cfg.Swap = SwapBinary;
  if (!cfg.Relaunch) cfg.Relaunch = update::Relaunch;
  return cfg;
}

}  // namespace

// url_ is computed from cfg_, not from the moved-from parameter. This relies on cfg_ being
// declared before url_, since members are initialised in declaration order.
Manager::Manager(Config cfg) : cfg_(WithDefaults(std::move(cfg))), url_(ResolveURL(cfg_.ManifestURL)) {}

Manager::~Manager() {
  std::lock_guard lock(threads_mu_);
  // Assigning an empty jthread requests stop on the old thread and joins it. The manager's code on
  // those threads locks mu_ but not threads_mu_, so holding the latter while waiting does not
  // block them.
  auto_check_ = {};
  apply_thread_ = {};
}

std::string_view Manager::StateName(State s) {
  switch (s) {
    case State::kIdle: return "idle";
    case State::kAvailable: return "available";
    case State::kDownloading: return "downloading";
    case State::kFailed: return "failed";
    case State::kReady: return "ready";
    case State::kRestarting: return "restarting";
  }
  return "idle";
}

update::Status Manager::Status() const {
  std::lock_guard lock(mu_);
  return StatusLocked();
}

update::Status Manager::StatusLocked() const {
  update::Status s;
  s.Enabled = !url_.empty();
  s.ManifestURL = url_;
  s.CurrentVersion = cfg_.CurrentVersion;
  // Follows the state alone, so it is false while downloading and after a failed install, although
  // asset_ may still be set and Apply would accept it.
  s.UpdateAvailable = state_ == State::kAvailable;
  s.Comparable = ComparableVersion(cfg_.CurrentVersion);
  s.State = std::string(StateName(state_));
  s.Downloaded = downloaded_;
  s.Total = total_;
  s.Error = err_msg_;
  s.Note = note_;
  if (checked_at_) s.CheckedAt = LocalRFC3339(*checked_at_);
  if (manifest_) {
    s.LatestVersion = manifest_->Version;
    auto view = [&](const update::Asset& a) {
      // An asset carries no version of its own here; both views take the manifest's.
      return AssetView{manifest_->Version, a.Filename, a.URL, a.SHA256, a.Size};
    };
    if (asset_) s.Asset = view(*asset_);
    if (installer_) s.Installer = view(*installer_);
  }
  s.PlatformSupported = supported_;
  return s;
}

Result<std::string> Manager::FetchManifest(const Context& ctx) const {
  http::Downloader downloader({.ca_file = cfg_.CAFile});
  std::string body;
  bool got_head = false;
  Result<http::Downloaded> got = downloader.Fetch(
      WithTimestamp(url_, std::chrono::system_clock::now()), ManifestPolicy(url_),
      [&](const http::DownloadHead&) -> Result<void> {
        got_head = true;
        return {};
      },
      [&](std::string_view chunk) -> Result<void> {
        // Read no further than the cap: a longer manifest is cut off there
        // and fails to decode.
        size_t room = kManifestCap - body.size();
        body.append(chunk.substr(0, room));
        // Equality already counts as full: with 10 bytes of room, a 10-byte chunk is stored whole
        // and ends the transfer. The body therefore never grows past the cap, and the subtraction
        // for room cannot wrap around.
        if (chunk.size() >= room) return Fail(kManifestFull);
        return {};
      },
      {}, ctx);
  // Reaching the cap is our own stop, not a failure, so the text collected so far goes on to the
  // parser.
  if (got || Is(got.error(), kManifestFull)) return body;
  const Error& err = got.error();
  if (IsPolicyText(err)) return Fail(err);
  // got_head tells the two phases apart: a failure after the response head is a reading error, one
  // before it a fetching error.
  if (got_head) return Fail(Errorf("读取更新清单失败: %w", err));
  return Fail(Errorf("拉取更新清单失败: %w", err));
}

CheckOutcome Manager::Check(const Context& ctx) {
  if (!Enabled()) return {Status(), Error(std::string(DisabledReason()))};
  Context limited = ctx.WithTimeout(kCheckTimeout);
  Result<std::string> body = FetchManifest(limited);
  // Both failure exits come before the lock and before any assignment, which is what keeps the
  // previous manifest, state and check time intact.
  if (!body) return {Status(), body.error()};
  Result<Manifest> parsed = ParseManifest(*body);
  if (!parsed) return {Status(), parsed.error()};

  std::lock_guard lock(mu_);
  manifest_ = std::move(*parsed);
  const Manifest& m = *manifest_;
  checked_at_ = std::chrono::system_clock::now();
  // The picked pointers refer into manifest_, which the next successful check replaces, so the
  // assets are copied into fields of their own.
  const update::Asset* asset = m.Pick(HostOS(), HostArch(), cfg_.Variant);
  const update::Asset* installer = m.PickInstaller(HostOS(), HostArch());
  asset_ = asset ? std::optional(*asset) : std::nullopt;
  installer_ = installer ? std::optional(*installer) : std::nullopt;
  // Tells whether the manifest has an asset for this platform; it stays true when asset_ is
  // cleared below because nothing newer exists.
  supported_ = asset != nullptr;

  // While a download runs, and once a new build is on disk, the state says
  // what the disk holds; a check must not turn "ready" back into "available"
  // (Restart would then refuse to start the installed build).
  const bool installing =
      state_ == State::kDownloading || state_ == State::kReady || state_ == State::kRestarting;
  std::string note;
  State next = State::kIdle;
  if (asset != nullptr && ComparableVersion(cfg_.CurrentVersion)) {
    if (CompareVersions(cfg_.CurrentVersion, m.Version) < 0) {
      next = State::kAvailable;
    } else {
      // Without an asset, BeginApply refuses, so a build that is already current cannot be
      // installed again.
      asset_.reset();
      note = Sprintf("已是最新版本（%s）", m.Version);
    }
  } else if (asset != nullptr) {
    // asset_ is kept here while the state becomes idle: a development build is offered nothing,
    // yet an explicit Apply can still install the release.
    note = Sprintf("当前为开发构建（%s），可手动安装正式版 %s", cfg_.CurrentVersion, m.Version);
  } else {
    note = Sprintf("最新版本 %s 已发布，但当前平台（%s/%s %s）暂无自动更新资产", m.Version, HostOS(),
                   HostArch(), cfg_.Variant);
  }
  if (!installing) {
    state_ = next;
    err_msg_.clear();
    note_ = std::move(note);
  }
  // StatusLocked, because Status would lock mu_ a second time and std::mutex is not recursive.
  // Using the same lock also makes the snapshot match this check.
  return {StatusLocked(), std::nullopt};
}

Result<Asset> Manager::BeginApply() {
  // The tests and the switch to "downloading" share one lock, so two callers cannot both be
  // accepted. After a success the caller must run ApplyAccepted, which alone clears applying_;
  // otherwise later installs are refused.
  std::lock_guard lock(mu_);
  if (!Enabled()) return Fail("更新通道已停用");
  if (!asset_) return Fail("没有可安装的更新（请先检查更新）");
  if (state_ == State::kReady) return Fail("新版本已就绪，重启即可生效");
  if (state_ == State::kDownloading || state_ == State::kRestarting || applying_) {
    return Fail("更新任务进行中，请稍候");
  }
  applying_ = true;
  state_ = State::kDownloading;
  downloaded_ = 0;
  total_ = asset_->Size;
  err_msg_.clear();
  note_.clear();
  // A copy, so that a check finishing during the download cannot change the address, size or
  // digest being worked on.
  return *asset_;
}

Result<void> Manager::Apply() {
  Result<update::Asset> asset = BeginApply();
  if (!asset) return Fail(asset.error());
  std::lock_guard lock(threads_mu_);
  // The previous install has ended (applying_ was clear), so replacing its
  // thread only joins one that is returning.
  apply_thread_ = std::jthread([this, a = std::move(*asset)](std::stop_token stop) {
    (void)ApplyAccepted(Context(stop), a);
  });
  return {};
}

Result<void> Manager::ApplyWait(const Context& ctx) {
  Result<update::Asset> asset = BeginApply();
  if (!asset) return Fail(asset.error());
  return ApplyAccepted(ctx, *asset);
}

Result<void> Manager::ApplyAccepted(const Context& ctx, const update::Asset& asset) {
  std::string version;
  {
    std::lock_guard lock(mu_);
    if (manifest_) version = manifest_->Version;
  }
  // Called without mu_, because the download locks it for every chunk to count progress.
  Result<void> r = DownloadAndSwap(ctx, asset, version);
  std::lock_guard lock(mu_);
  applying_ = false;
  if (!r) {
    // asset_ is left in place, so Apply can be tried again from "failed" without another check.
    state_ = State::kFailed;
    err_msg_ = r.error().message();
    return r;
  }
  state_ = State::kReady;
  total_ = asset.Size;
  return {};
}

Result<void> Manager::DownloadAndSwap(const Context& ctx, const update::Asset& asset,
                                      std::string_view version) {
  Result<std::string> exe = ExecutablePath();
  if (!exe) return Fail(exe.error());
  const std::string staging = *exe + ".download";
  (void)::unlink(staging.c_str());  // an earlier attempt's; absent is fine

  StagingFile file;
  Sha256 digest;
  bool created = false;
  std::optional<Error> own;  // our own failure, returned as it is
  http::Downloader downloader({.ca_file = cfg_.CAFile});
  Result<http::Downloaded> got = downloader.Fetch(
      asset.URL, AssetPolicy(asset),
      [&](const http::DownloadHead&) -> Result<void> {
        // The staging file is opened only when the response head arrives; a request that fails
        // earlier leaves created false and nothing to remove.
        if (Result<void> r = file.Open(staging); !r) {
          own = Errorf("写入更新暂存文件失败: %w", r.error());
          return Fail(*own);
        }
        created = true;
        return {};
      },
      [&](std::string_view chunk) -> Result<void> {
        // A write error is not stored in own, so it gets the general download wrapper below,
        // unlike an open error, which has its own text.
        if (Result<void> r = WriteAll(file.fd(), chunk, staging); !r) return r;
        digest.Update(chunk);
        int64_t received;
        {
          std::lock_guard lock(mu_);
          downloaded_ += static_cast<int64_t>(chunk.size());
          received = downloaded_;
        }
        // More than the manifest promised is not the file it describes; stop
        // rather than fill the disk.
        if (asset.Size > 0 && received > asset.Size) {
          own = Error(Sprintf("下载不完整（%d/%d 字节）", received, asset.Size));
          return Fail(*own);
        }
        return {};
      },
      {}, ctx);
  // Closed on success and failure alike, before the digest is compared and the swap runs: Linux
  // refuses to execute a file that is still open for writing.
  Result<void> closed = file.Close(staging);
  auto discard = [&](Error err) -> Result<void> {
    if (created) (void)::unlink(staging.c_str());
    return Fail(std::move(err));
  };
  // The fetch error is examined before the close result, so the first cause is the one reported.
  // Our own failure comes first, then the policy's finished texts, then a wrapped transport error.
  if (!got) {
    if (own) return discard(*own);
    if (IsPolicyText(got.error())) return discard(got.error());
    return discard(Errorf("下载更新失败: %w", got.error()));
  }
  if (!closed) return discard(Errorf("下载更新失败: %w", closed.error()));
  {
    std::lock_guard lock(mu_);
    total_ = asset.Size;
    // Catches a short file, for example 900 of 1000 bytes; a size of 0 or less switches the
    // comparison off and leaves the digest to decide.
    if (asset.Size > 0 && downloaded_ != asset.Size) {
      return discard(Error(Sprintf("下载不完整（%d/%d 字节）", downloaded_, asset.Size)));
    }
  }
  // A plain string comparison, so the manifest's digest must use the same letter case as FinalHex.
  if (digest.FinalHex() != asset.SHA256) return discard(Error("更新包校验失败（sha256 不符），已丢弃"));
  // A failing swap does not go through discard; a staging file it leaves is unlinked by the next
  // attempt or by CleanupStale at the next start.
  return cfg_.Swap(staging, version);
}

Result<void> Manager::Restart() {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kReady) {
      return Fail(Sprintf("没有待重启的已装更新（当前状态 %s）", StateName(state_)));
    }
    if (!cfg_.Quit) return Fail("当前运行形态不支持自动重启，请手动重启");
    // Set before the lock is released, so a second Restart is refused while the first is still
    // starting the program.
    state_ = State::kRestarting;
  }
  if (Result<void> r = cfg_.Relaunch(); !r) {
    std::lock_guard lock(mu_);
    // The new build is still installed, so going back to "ready" lets Restart be tried again.
    state_ = State::kReady;
    err_msg_ = Sprintf("拉起新进程失败: %v", r.error());
    return r;
  }
  // Comes after the successor has started, so a failed relaunch leaves this process serving. The
  // successor is by now waiting for this process to exit.
  cfg_.Quit("自更新重启");
  return {};
}

void Manager::StartAutoCheck(std::stop_token stop) {
  if (!Enabled() || !ComparableVersion(cfg_.CurrentVersion)) return;
  std::lock_guard lock(threads_mu_);
  // The thread stays joinable after its loop has ended, so a second call does nothing even when
  // the first stop token has already fired.
  if (auto_check_.joinable()) return;
  auto_check_ = std::jthread([this, stop](std::stop_token own) {
    // Ends at the caller's stop or at our destructor, whichever comes first.
    std::stop_source either;
    // A stop_callback whose token has already been stopped runs at once in its constructor, so a
    // stop requested before this point is not lost.
    std::stop_callback on_own(own, [&] { either.request_stop(); });
    std::stop_callback on_caller(stop, [&] { either.request_stop(); });
    AutoCheckLoop(either.get_token());
  });
}

void Manager::AutoCheckLoop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto sleep = [&](std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // The predicate is constantly false, so a spurious wake-up does not end the wait; only the
    // time-out or a stop request does.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  };
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  std::chrono::milliseconds jitter{0};
  if (cfg_.AutoCheckJitter.count() > 0) {
    // Whole seconds of spread, so that many installations do not ask at once.
    int64_t spread_s = std::max<int64_t>(1, cfg_.AutoCheckJitter.count() / 1000);
    // With the default 60000 ms the spread is 60, so a remainder of 17 adds 17 s and the largest
    // addition is 59 s. Below two seconds the spread is 1 and the jitter 0.
    jitter = std::min(cfg_.AutoCheckJitter, std::chrono::milliseconds((nanos % spread_s) * 1000));
  }
  if (!sleep(cfg_.AutoCheckDelay + jitter)) return;
  for (;;) {
    CheckOutcome c = Check(Context(stop).WithTimeout(kAutoCheckTimeout));
    // A stop during the check can make it fail; leaving here keeps that from being logged as a
    // failed check.
    if (stop.stop_requested()) return;
    if (c.error) {
      cfg_.Logger(Sprintf("自动检查更新失败（下轮重试）: %v", *c.error));
    } else if (c.status.UpdateAvailable) {
      cfg_.Logger(Sprintf("发现新版本 %s（当前 %s）——请在面板「设置 → 更新」确认安装",
                          c.status.LatestVersion, c.status.CurrentVersion));
    }
    // The interval runs from the end of one check to the start of the next, and a failed check
    // waits just as long as a successful one.
    if (!sleep(cfg_.AutoCheckInterval)) return;
  }
}

}  // namespace tavik::update
