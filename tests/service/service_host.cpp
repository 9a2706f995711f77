// service_host: serves the test service until SIGINT or SIGTERM, for tests
// that drive it from node.
//
//   service_host [--addr 127.0.0.1:0] [--token s3cret] [--adsync <dir>]
//   settings flows: [--model-mirror http://127.0.0.1:<port>/] [--onnx-lib <path>]
//                   [--update-manifest <url>] [--log <level>:<text>]... [--first-run]
//
// Prints "listening http://127.0.0.1:<port> <config path> http://127.0.0.1:<remote port>"
// once it serves; requests to the remote port come from another host.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"
#include "clipmodels/catalog.h"
#include "clipmodels/install.h"
#include "embedmodels/install.h"
#include "logstore/hub.h"
#include "obs/logging.h"
#include "platform/http/downloader.h"
#include "platform/log/logger.h"
#include "server/models/model_manager.h"
#include "tests/service/service_fixture.h"
#include "tests/support/programs.h"
#include "update/executable.h"
#include "update/manager.h"

namespace {

// A line on standard output, for the driving test to read.
void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

// --adsync
#include <date/tz.h>

#include "adsync/manager_test_support.h"
#include "adsync/plugin.h"
#include "adsync/views_test_support.h"
#include "base/file.h"
#include "tests/support/media_fixtures.h"

namespace {

using namespace tavik;

// --adsync <dir>: the real ad-sync plugin, active, over the two seeded
// folders <dir>/A and <dir>/B of views_test_support.h (metrics up to the
// local today, a real JPEG and PNG as the downloaded creatives), two runs of
// m1 and the last sync states of m1 and t1. Its platforms answer every
// discovery with "平台连接被拒绝", so a queued sync fails with that text.
Result<void> SetUpAdSync(const std::string& dir, testservice::ServiceOptions& options) {
  const std::string a = dir + "/A", b = dir + "/B";
  adsync::testing::SeedCreatives files;
  for (auto [ext, bytes] : {std::pair{".jpg", &files.img1}, std::pair{".png", &files.timg}}) {
    Result<std::string> made =
        testsupport::FFmpegFixture(ext, {"-f", "lavfi", "-i", "testsrc2=size=320x180", "-frames:v", "1"});
    if (!made) return Fail(made.error());
    Result<std::string> read = ReadFile(*made);
    if (!read) return Fail(read.error());
    *bytes = std::move(*read);
  }
  const auto now = std::chrono::system_clock::now();
  // The zone the manager's windows use: TZ when it names one, else the system's.
  const date::time_zone* zone = nullptr;
  try {
    const char* tz = std::getenv("TZ");
    zone = tz != nullptr && *tz != '\0' ? date::locate_zone(tz[0] == ':' ? tz + 1 : tz) : date::current_zone();
  } catch (const std::exception&) {
    zone = date::current_zone();
  }
  const date::sys_days today{date::floor<date::days>(zone->to_local(now)).time_since_epoch()};
  if (auto r = adsync::testing::SeedViewFolders(a, b, today, files); !r) return r;

  Result<std::shared_ptr<adsync::Store>> sa = adsync::OpenStore(a);
  if (!sa) return Fail(sa.error());
  for (bool ok : {false, true}) {
    Result<int64_t> seq = (*sa)->StartRun("m1");
    if (!seq) return Fail(seq.error());
    const std::optional<Error> err = ok ? std::nullopt : std::optional<Error>(Error("拉取投放数据: 令牌已过期"));
    const std::map<std::string, int64_t> stats = {{"assets", 3}, {"downloaded", 1}, {"references", 0},
                                                  {"failed", 0}, {"insights", 80}};
    if (auto r = (*sa)->FinishRun(*seq, ok, ok ? stats : std::map<std::string, int64_t>{}, err); !r) return r;
  }
  if (auto r = (*sa)->UpsertAccountState("m1", "meta", "act_1-2-3", "m1 name", std::nullopt); !r) return r;
  if (auto r = (*sa)->Close(); !r) return r;
  Result<std::shared_ptr<adsync::Store>> sb = adsync::OpenStore(b);
  if (!sb) return Fail(sb.error());
  if (auto r = (*sb)->UpsertAccountState("t1", "tencent", "778899", "t1 name", Error("授权已过期，请重新授权")); !r) {
    return r;
  }
  if (auto r = (*sb)->Close(); !r) return r;

  std::vector<daemoncfg::AdSyncAccount> accounts = adsync::testing::SeedAccounts(a, b);
  accounts[0].Token = "META-SECRET";
  accounts[1].Enabled = false;
  accounts[1].DeveloperToken = "DEV-SECRET";
  accounts[1].ClientID = "cid";
  accounts[1].ClientSecret = "CS-SECRET";
  accounts[1].RefreshToken = "RT-SECRET";
  accounts[2].TencentClientID = "tcid";
  accounts[2].TencentClientSecret = "TS-SECRET";
  options.adsync.Accounts = std::move(accounts);
  options.plugins.Enabled.push_back("adsync");
  const auto section = std::make_shared<const daemoncfg::AdSyncConfig>(options.adsync);
  options.extra_plugin = [section](adsync::SectionSaver save) -> std::unique_ptr<plugin::Plugin> {
    adsync::Globals g;
    g.Interval = std::chrono::hours(6);
    g.Lookback = 30;
    g.GoogleVideo = "ytdlp";
    return std::make_unique<adsync::adsyncPlugin>(g, section, std::move(save));
  };
  return {};
}

void ScriptAdSyncPlatforms(testservice::Service& svc) {
  auto script = std::make_shared<adsync::testing::ProviderScript>();
  script->discovery = Fail(std::string("平台连接被拒绝"));
  static_cast<adsync::adsyncPlugin*>(svc.extra_plugin())
      ->manager()
      ->SetProviderFactory(adsync::testing::ScriptedFactory(std::move(script)));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavik;
  testservice::ServiceOptions options;
  // The panel driven through this host is past its first-run set-up; the
  // wizard's own test answers the set-up status itself.
  options.setup_done = true;
  std::string adsync_dir;
  // Settings flows.
  std::string model_mirror, onnx_lib, update_manifest;
  std::vector<std::pair<log::Level, std::string>> seed_logs;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--addr") {
      options.addr = value();
    } else if (arg == "--token") {
      options.admin_token = value();
    } else if (arg == "--model-mirror" || arg == "--onnx-lib" || arg == "--update-manifest" || arg == "--log" ||
               arg == "--first-run") {
      // Settings flows: text and CLIP models from a loopback mirror (CLIP
      // files under "hub/" and "mirror/", text archives at the root), a
      // given ONNX Runtime library, an updater on a loopback manifest
      // (version 1.0.0; installing, relaunching and quitting are reported
      // on standard output instead of done), records for the engine log
      // (the hub then takes the process's log too), and the set-up wizard.
      if (arg == "--model-mirror") model_mirror = value();
      if (arg == "--onnx-lib") onnx_lib = value();
      if (arg == "--update-manifest") update_manifest = value();
      if (arg == "--first-run") options.setup_done = false;
      if (arg == "--log") {
        const std::string v = value();
        const size_t colon = v.find(':');
        const std::string level = v.substr(0, colon);
        seed_logs.emplace_back(level == "error" ? log::Level::kError
                               : level == "warn" ? log::Level::kWarn
                                                 : log::Level::kInfo,
                               colon == std::string::npos ? v : v.substr(colon + 1));
      }
    } else if (arg == "--adsync") {
      adsync_dir = value();
    } else {
      std::fprintf(stderr,
                   "usage: service_host [--addr host:port] [--token text] [--adsync dir] [--model-mirror url]\n"
                   "                    [--onnx-lib path] [--update-manifest url] [--log level:text]... [--first-run]\n");
      return 2;
    }
  }
  if (!adsync_dir.empty()) {
    if (Result<void> r = SetUpAdSync(adsync_dir, options); !r) {
      std::fprintf(stderr, "service_host: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts, so all inherit it
  // The stand-in executable an update is staged beside; never replaced.
  testsupport::TempDir update_dir;
  if (!update_manifest.empty()) {
    update::SetExecutablePathForTesting(update_dir.Join("tavik"));
    if (!WriteFile(update_dir.Join("tavik"), "#!/bin/sh\n", 0755)) return 1;
    options.update_config = [&](update::Config& c) {
      c.ManifestURL = update_manifest;
      c.CurrentVersion = "1.0.0";
      c.Swap = [](const std::string&, std::string_view version) -> Result<void> {
        Say("update: installed " + std::string(version));
        return {};
      };
      c.Relaunch = []() -> Result<void> {
        Say("update: relaunched");
        return {};
      };
      c.Quit = [](std::string_view reason) { Say("update: quit " + std::string(reason)); };
      c.Logger = [](std::string_view) {};
    };
  }
  // The speech program and model directory come from the environment as
  // the service's own configuration takes them, so the panel meets them
  // locked.
  options.configure = [&](config::Config& c) {
    if (!onnx_lib.empty()) c.EmbedOnnxLib = onnx_lib;
    if (const char* bin = std::getenv("TAVIK_ASR_BIN")) c.ASRBin = bin;
    if (const char* dir = std::getenv("TAVIK_ASR_MODEL_DIR")) c.ASRModelDir = dir;
  };
  const http::Downloader mirror_client({.proxy = http::ProxyConfig{}});
  if (!model_mirror.empty()) {
    options.configure_server = [&](server::Server& s) {
      auto relay = [](const asrmodels::ProgressFn& report) {
        return [report](const modelinstall::Progress& p) {
          report({.state = p.state, .downloaded = p.downloaded, .total = p.total, .error = p.error, .note = p.note});
        };
      };
      server::ModelInstallers with;
      with.clip = [&, relay](const std::string& root, const std::string& id, const asrmodels::ProgressFn& report,
                             const Context& ctx) {
        return clipmodels::internal::InstallWith(
            root, clipmodels::Model{.id = id}, relay(report),
            {.catalog = clipmodels::internal::CatalogFrom(model_mirror + "hub/", model_mirror + "mirror/"),
             .environment = [] { return Environment{}; },
             .downloader = &mirror_client},
            ctx);
      };
      with.embed = [&, relay](const std::string& root, const std::string& id, const asrmodels::ProgressFn& report,
                              const Context& ctx) {
        return embedmodels::internal::InstallWith(root, embedmodels::Model{.id = id}, relay(report),
                                                  {.archive_base = model_mirror, .downloader = &mirror_client}, ctx);
      };
      s.Admin().SetModelInstallersForTesting(with);
    };
  }
  auto svc = testservice::Service::Start(options);
  if (!svc) {
    std::fprintf(stderr, "service_host: %s\n", svc.error().message().c_str());
    return 1;
  }
  if (!adsync_dir.empty()) ScriptAdSyncPlatforms(**svc);
  if (!seed_logs.empty()) {
    // Not owned: the service keeps the hub until Shutdown.
    obs::SetupLogging(nullptr, {std::shared_ptr<log::Handler>(std::shared_ptr<void>(), (*svc)->log_hub())});
    for (const auto& [level, text] : seed_logs) log::Log(level, text);
  }
  std::printf("listening %s %s http://127.0.0.1:%d\n", (*svc)->base_url().c_str(), (*svc)->config_path().c_str(),
              static_cast<int>((*svc)->remote_port()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  if (!seed_logs.empty()) log::SetDefault(nullptr);
  (*svc)->Shutdown();
  return 0;
}
