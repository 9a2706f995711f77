// The self-updater: asks the update endpoint for the manifest, tells whether
// a newer release exists for this platform, downloads and verifies the new
// executable, swaps it in, and on request restarts into it. It never
// installs anything by itself: installing follows an explicit Apply.
//
//   update::Manager m({.ManifestURL = settings.UpdateURL, .CurrentVersion = kVersion,
//                      .Variant = "default", .Quit = shut_down});
//   m.StartAutoCheck(stop);                     // a release build with an address
//   CheckOutcome c = m.Check(ctx);              // admin API: status and error
//   if (auto r = m.Apply(); !r) ...             // downloads on its own thread
//   if (auto r = m.Restart(); !r) ...           // once the state is "ready"
//
// States (one lock guards them and every field below it):
//
//   idle / available / failed ──Apply──▶ downloading ──▶ ready ──Restart──▶ restarting
//        ▲      Check                        │  └──▶ failed                    │
//        └───────────────────────────────────┘                relaunch fails ─┘ back to ready
//
// Check sets "available" or "idle" from any state but "downloading",
// "ready" and "restarting", in which it refreshes only what it learnt of
// the manifest: the program on disk is then no longer the running one, and
// the state must keep saying so.
//
// Network requests, the download and the swap run without the lock. The
// manifest is fetched over https only (plain http is accepted for a loopback
// host, as tests serve it), redirects included; the asset from its own
// address, any further redirect to https only, and it is checked against the
// manifest's size and SHA-256 before it replaces anything.
//
// Thread-safe. The destructor stops the periodic check and a running
// download and waits for both.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <boost/describe/class.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log_sink.h"
#include "platform/json/record.h"
#include "update/manifest.h"

namespace tavik::update {

// The address used when the update URL setting is empty: the build's
// TAVIK_UPDATE_MANIFEST_URL, empty when the build names none (no channel).
extern const std::string_view kDefaultManifestURL;

// Why an updater is off: its setting says so, or nothing names a manifest.
inline constexpr std::string_view kChannelDisabled = "更新通道已停用（TAVIK_UPDATE_URL=off）";
inline constexpr std::string_view kNoChannel =
    "未配置更新通道：本构建未内置更新清单地址，可在 daemon.toml 设置 update_url 或设置环境变量 TAVIK_UPDATE_URL";

// A download of the manifest as the status shows it.
struct AssetView {
  std::string Version;   // "version": the manifest's
  std::string Filename;  // "filename"
  std::string URL;       // "url"
  std::string SHA256;    // "sha256"
  int64_t Size = 0;      // "size"
  bool operator==(const AssetView&) const = default;
};

// What the admin API returns from its update routes.
struct Status {
  bool Enabled = false;              // "enabled": an update address is set
  std::string ManifestURL;           // "manifest_url"; omitted when empty
  std::string CurrentVersion;        // "current_version"
  std::string LatestVersion;         // "latest_version"; omitted when empty
  bool UpdateAvailable = false;      // "update_available": state "available"
  bool Comparable = false;           // "comparable": the current version is a release's
  std::string State;                 // "state"
  int64_t Downloaded = 0;            // "downloaded"; omitted when 0
  int64_t Total = 0;                 // "total"; omitted when 0
  std::string Error;                 // "error"; omitted when empty
  std::string Note;                  // "note"; omitted when empty
  std::string CheckedAt;             // "checked_at": RFC 3339, local offset; omitted when empty
  std::optional<AssetView> Asset;    // "asset"; omitted when none
  std::optional<AssetView> Installer;  // "installer"; omitted when none
  bool PlatformSupported = false;    // "platform_supported"
};

BOOST_DESCRIBE_STRUCT(AssetView, (), (Version, Filename, URL, SHA256, Size))
BOOST_DESCRIBE_STRUCT(Status, (),
                      (Enabled, ManifestURL, CurrentVersion, LatestVersion, UpdateAvailable,
                       Comparable, State, Downloaded, Total, Error, Note, CheckedAt, Asset,
                       Installer, PlatformSupported))
json::FieldTable JsonFields(const AssetView*);
json::FieldTable JsonFields(const Status*);

struct Config {
  std::string ManifestURL = {};     // the update URL setting, unchanged
  std::string CurrentVersion = {};  // the running program's
  std::string Variant = {};         // matched against an asset's "variant": "default"
  // Ends the program in an orderly way and returns; the process must exit
  // soon after, since its successor waits for it only 15 s. None: Restart
  // is refused.
  std::function<void(std::string_view reason)> Quit = nullptr;
  // Installs the staged file; default SwapBinary.
  std::function<Result<void>(const std::string& staged, std::string_view version)> Swap = nullptr;
  // Starts the new executable; default Relaunch.
  std::function<Result<void>()> Relaunch = nullptr;
  // One finished line each call; default the process logger.
  LogSink Logger = nullptr;

  // For tests: a PEM bundle to trust instead of the system's, and the
  // periodic check's first delay (from, plus up to jitter) and interval.
  std::string CAFile = {};
  std::chrono::milliseconds AutoCheckDelay{60'000};
  std::chrono::milliseconds AutoCheckJitter{60'000};
  std::chrono::milliseconds AutoCheckInterval{12 * 3600 * 1000};
};

// A status snapshot with the check's failure, if any; the snapshot is then
// the unchanged status.
struct CheckOutcome {
  update::Status status;
  std::optional<tavik::Error> error;
};

class Manager {
 public:
  explicit Manager(Config cfg);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The resolved manifest address: empty for a disabled updater, the
  // default for an empty setting, else the setting trimmed.
  static std::string ResolveURL(std::string_view setting);

  bool Enabled() const { return !url_.empty(); }
  // kChannelDisabled or kNoChannel when not Enabled(); empty otherwise.
  std::string_view DisabledReason() const;
  update::Status Status() const;

  // Fetches and evaluates the manifest (at most 15 s). Failures leave
  // every field as it was: "更新通道已停用（TAVIK_UPDATE_URL=off）",
  // "拉取更新清单失败: %w", "拉取更新清单失败: HTTP %d", "读取更新清单失败: %w",
  // or the manifest's own error.
  CheckOutcome Check(const Context& ctx);

  // Accepts an install and runs it on a thread of its own; returns at once.
  // Refusals: "更新通道已停用", "没有可安装的更新（请先检查更新）",
  // "新版本已就绪，重启即可生效", "更新任务进行中，请稍候".
  [[nodiscard]] Result<void> Apply();
  // The same on the caller's thread; returns the install's error.
  [[nodiscard]] Result<void> ApplyWait(const Context& ctx);

  // From "ready": starts the new executable, then calls Quit. Errors:
  // "没有待重启的已装更新（当前状态 %s）", "当前运行形态不支持自动重启，请手动重启",
  // the relaunch's error (the state is "ready" again).
  [[nodiscard]] Result<void> Restart();

  // For a release build with an address: checks after one to two minutes,
  // then every 12 hours, logging what it found, until `stop` or the
  // destructor. Does nothing otherwise, and when already started.
  void StartAutoCheck(std::stop_token stop = {});

 private:
  enum class State { kIdle, kAvailable, kDownloading, kFailed, kReady, kRestarting };
  static std::string_view StateName(State s);

  // REQUIRES: mu_ held.
  update::Status StatusLocked() const;
  [[nodiscard]] Result<Asset> BeginApply();
  [[nodiscard]] Result<void> ApplyAccepted(const Context& ctx, const Asset& asset);
  [[nodiscard]] Result<void> DownloadAndSwap(const Context& ctx, const Asset& asset,
                                             std::string_view version);
  [[nodiscard]] Result<std::string> FetchManifest(const Context& ctx) const;
  void AutoCheckLoop(std::stop_token stop);

  const Config cfg_;   // defaults applied
  const std::string url_;

  mutable std::mutex mu_;  // guards the fields down to applying_
  State state_ = State::kIdle;
  int64_t downloaded_ = 0;
  int64_t total_ = 0;
  std::string err_msg_;
  std::string note_;
  std::optional<Manifest> manifest_;
  std::optional<update::Asset> asset_;
  std::optional<update::Asset> installer_;
  bool supported_ = false;
  std::optional<std::chrono::system_clock::time_point> checked_at_;
  bool applying_ = false;

  std::mutex threads_mu_;  // guards the two threads; never held with mu_
  std::jthread apply_thread_;
  std::jthread auto_check_;  // last: stopped and joined first
};

}  // namespace tavik::update
