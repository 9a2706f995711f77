// service_host: serves the test service until SIGINT or SIGTERM, for tests
// that drive it from node.
//
//   service_host [--addr 127.0.0.1:0] [--token s3cret] [--adsync <dir>]
//
// Prints "listening http://127.0.0.1:<port> <config path> http://127.0.0.1:<remote port>"
// once it serves; requests to the remote port come from another host.
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "tests/service/service_fixture.h"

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
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--addr") {
      options.addr = value();
    } else if (arg == "--token") {
      options.admin_token = value();
    } else if (arg == "--adsync") {
      adsync_dir = value();
    } else {
      std::fprintf(stderr, "usage: service_host [--addr host:port] [--token text] [--adsync dir]\n");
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
  auto svc = testservice::Service::Start(options);
  if (!svc) {
    std::fprintf(stderr, "service_host: %s\n", svc.error().message().c_str());
    return 1;
  }
  if (!adsync_dir.empty()) ScriptAdSyncPlatforms(**svc);
  std::printf("listening %s %s http://127.0.0.1:%d\n", (*svc)->base_url().c_str(), (*svc)->config_path().c_str(),
              static_cast<int>((*svc)->remote_port()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*svc)->Shutdown();
  return 0;
}
