// service_host: serves the test service until SIGINT or SIGTERM, for tests
// that drive it from node.
//
//   service_host [--addr 127.0.0.1:0] [--token s3cret]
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
#include "server/model_manager.h"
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

int main(int argc, char** argv) {
  using namespace tavik;
  testservice::ServiceOptions options;
  // The panel driven through this host is past its first-run set-up; the
  // wizard's own test answers the set-up status itself.
  options.setup_done = true;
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
    } else {
      std::fprintf(stderr,
                   "usage: service_host [--addr host:port] [--token text] [--model-mirror url] [--onnx-lib path]\n"
                   "                    [--update-manifest url] [--log level:text]... [--first-run]\n");
      return 2;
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
  if (!onnx_lib.empty()) {
    options.configure = [&](config::Config& c) { c.EmbedOnnxLib = onnx_lib; };
  }
  const http::Downloader mirror_client({.proxy = http::ProxyConfig{}});
  if (!model_mirror.empty()) {
    options.configure_server = [&](server::Server& s) {
      auto relay = [](const asrmodels::ProgressFn& report) {
        return [report](const modelinstall::Progress& p) {
          report({.state = p.state, .downloaded = p.downloaded, .total = p.total, .error = p.error, .note = p.note});
        };
      };
      server::modelInstallers with;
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
      s.SetModelInstallersForTesting(with);
    };
  }
  auto svc = testservice::Service::Start(options);
  if (!svc) {
    std::fprintf(stderr, "service_host: %s\n", svc.error().message().c_str());
    return 1;
  }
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
