// The service as the command line assembles it, on loopback, for tests
// that speak real HTTP to it: a Server with all fourteen options, savers
// that write a daemon.toml in a temporary directory, and the one
// multiplexer with /mcp behind its access gate, the admin routes, the panel's files under /ui/
// and the catch-all redirect to "/ui/".
//
//   auto svc = Service::Start({.admin_token = "s3cret"});
//   std::string base = (*svc)->base_url();      // "http://127.0.0.1:41234"
//   uint16_t remote = (*svc)->remote_port();    // requests there come from 203.0.113.7
//
// Test plugins, in build order:
//   alpha  active
//   beta   switched off by [plugins] disabled
//   lab    a Lab plugin, off unless [plugins] enabled names it
// Each has a tool "<id>_echo", routes "GET /api/<id>/ping" (a JSON reply)
// and "GET /api/<id>/empty" (writes nothing), a worker kind "<id>_job" and
// a side kind "<id>_side". A runner logs "started", then waits until its
// plugin's gate opens or the task runner closes; target "fail" then fails
// it with "插件任务失败".
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "daemoncfg/config.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "plugin/plugin.h"
#include "server/server.h"
#include "tests/support/programs.h"

namespace tavik::logstore {
class Hub;
}
namespace tavik::update {
struct Config;
}

namespace tavik::testservice {

// A one-way gate: Open releases every waiter, now and later.
class Gate {
 public:
  void Open();
  // False when `ctx` ended first.
  bool Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

class TestPlugin final : public plugin::Plugin {
 public:
  TestPlugin(std::string id, std::string name, bool lab);

  Result<void> Close() override { return {}; }
  std::vector<doctor::Status> Doctor(const config::Config&, const daemoncfg::Config&) override { return {}; }
  std::string ID() const override { return id_; }
  Result<void> Init(plugin::Host& host) override;
  plugin::Meta Meta() const override;
  void Reload(const daemoncfg::Config&) override {}
  Result<void> Start() override { return {}; }

  plugin::Host* host() const { return host_; }
  std::string job_kind() const { return id_ + "_job"; }
  std::string side_kind() const { return id_ + "_side"; }
  Gate& gate() { return gate_; }

 private:
  std::string id_;
  std::string name_;
  bool lab_;
  plugin::Host* host_ = nullptr;
  Gate gate_;
};

struct ServiceOptions {
  // The configured listen address; "[::]:0" listens dual-stack.
  std::string addr = "127.0.0.1:0";
  std::string admin_token = {};
  // The [plugins] section the service starts with.
  daemoncfg::PluginsConfig plugins = {.Enabled = {}, .Disabled = {"beta"}};
  // The environment the admin API judges locks by; the process's when none.
  std::optional<Environment> env = std::nullopt;
  // The peer address every request on the remote listener shows.
  std::string remote_peer = "203.0.113.7:40000";
  // The [adsync] section the service starts with.
  daemoncfg::AdSyncConfig adsync = {};
  // Builds one more plugin, after the test plugins, from a saver that
  // replaces [adsync] in daemon.toml as the command line's does.
  std::function<std::unique_ptr<plugin::Plugin>(std::function<Result<void>(daemoncfg::AdSyncConfig)> save)>
      extra_plugin = nullptr;
  // Whether the first-run set-up counts as done (the panel then opens no
  // set-up wizard).
  bool setup_done = false;
  // The engine-log hub (on "logs.db" in the service's directory) and the
  // updater: without them the Server gets neither option.
  bool log_hub = true;
  bool updater = true;
  // Adjusts the updater's settings (manifest address, hooks) before it is
  // made; without it the updater has an empty address setting.
  std::function<void(update::Config&)> update_config = nullptr;
  // For end-to-end runs: changes the settings the Server is made with
  // (engines, speech service), and the watcher it asks for watches (one that
  // watches nothing when null; it must outlive the service).
  std::function<void(config::Config&)> configure = nullptr;
  server::WatchController* watcher = nullptr;
  // Called with the Server after New, before anything is served.
  std::function<void(server::Server&)> configure_server = nullptr;
  // Called by the settings saver before it writes (under the Server's
  // settings lock).
  std::function<void()> before_settings_save = nullptr;
  // The settings-saved callback; none does nothing.
  server::SettingsSavedFunc on_settings_saved = nullptr;
};

class Service {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Service>> Start(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  server::Server& server() { return *server_; }
  uint16_t port() const;
  // The bound address, "127.0.0.1:41234" or "[::]:41234".
  std::string addr() const;
  // "http://127.0.0.1:<port>" (loopback even when listening everywhere).
  std::string base_url() const;
  uint16_t remote_port() const;
  const std::string& config_path() const { return config_path_; }
  const std::string& dir() const { return dir_.path(); }
  TestPlugin& plugin(std::string_view id);
  // The plugin of ServiceOptions::extra_plugin; null without one.
  plugin::Plugin* extra_plugin() const { return extra_.get(); }
  // The engine-log hub; null when ServiceOptions::log_hub was false.
  logstore::Hub* log_hub() const;
  // The daemon configuration as the savers last committed it.
  daemoncfg::Config daemon() const;

  void Shutdown();

  struct Impl;

 private:
  Service();

  testsupport::TempDir dir_;
  std::string config_path_;
  mutable std::mutex daemon_mu_;  // guards daemon_
  daemoncfg::Config daemon_;
  std::vector<std::unique_ptr<TestPlugin>> plugins_;
  std::unique_ptr<plugin::Plugin> extra_;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> http_;
  std::unique_ptr<http::Server> remote_;
  bool closed_ = false;
};

// The tools a default service lists over MCP: the twelve built-in ones in
// their order, then the active test plugin's (the disabled one adds none).
inline const std::vector<std::string> kServiceToolNames = {
    "index_folder", "index_status",     "list_videos",        "search",        "search_by_image",
    "get_video",    "get_frames",       "remove_video",       "get_video_source", "find_similar",
    "get_frequent_clips", "download_clip", "alpha_echo"};
// The same, one name per line, as the node tool lister prints them.
inline std::string ServiceToolLines() {
  std::string lines;
  for (const std::string& name : kServiceToolNames) lines += name + "\n";
  return lines;
}

}  // namespace tavik::testservice
