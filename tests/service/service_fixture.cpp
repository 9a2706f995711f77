/*
 * Builds a complete service in a temporary directory and tears it down again. Start saves the
 * first daemon.toml, opens the stores, creates the plugins, constructs the server from options and
 * savers, initialises the plugins, binds two listeners and mounts the routes, and then lets
 * requests through. Settings changes flow back through one shared commit step that keeps
 * daemon.toml and the in-memory record equal under one mutex. Both listeners feed the same router
 * and differ only in the peer address a request shows. Shutdown releases blocked plugin tasks
 * first, then closes the listeners, the server, the plugins and the log hub.
 */
#include "tests/service/service_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "adminui/panel.h"
#include "base/format.h"
#include "daemoncfg/config.h"
#include "history/store.h"
#include "logstore/hub.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/status.h"
#include "server/core/watch_controller.h"
#include "update/manager.h"

namespace tavik::testservice {

// The flag is set under the mutex so that a waiter between its check and its sleep can't miss the
// notification. Nothing resets it, so later calls to Wait return at once.
void Gate::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

// The stop token ends the sleep as well as a notification does. The result is the flag itself, so
// a context that ends after the gate has opened still yields true.
bool Gate::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, ctx.token(), [this] { return open_; });
}

TestPlugin::TestPlugin(std::string id, std::string name, bool lab)
    : id_(std::move(id)), name_(std::move(name)), lab_(lab) {}

plugin::Meta TestPlugin::Meta() const {
  plugin::Meta m{.Name = name_, .Description = "测试插件 " + id_, .Section = id_, .Lab = lab_, .UI = std::nullopt};
  if (id_ == "alpha") m.UI = plugin::UISpec{.Route = "/alpha", .Label = "Alpha", .MobileLabel = "", .Icon = "star"};
  return m;
}

// The tool and route handlers copy the id, but the runner captures `this` to reach the gate, so
// the plugin must outlive every task started from it.
Result<void> TestPlugin::Init(plugin::Host& host) {
  host_ = &host;
  {
    host.AddTool({.name = id_ + "_echo", .description = "Echoes for plugin " + id_},
                 [id = id_](const Context&, const mcp::CallToolRequest&) -> Result<mcp::CallToolResult> {
                   mcp::CallToolResult r;
                   r.content.push_back(mcp::TextContent{"echo " + id});
                   return r;
                 });
  }
  host.HandleRoute("GET /api/" + id_ + "/ping", [id = id_](http::ResponseWriter& w, http::Request&) {
    w.header().Set("Content-Type", "application/json; charset=utf-8");
    (void)w.Write("{\"plugin\":\"" + id + "\"}\n");
  });
  host.HandleRoute("GET /api/" + id_ + "/empty", [](http::ResponseWriter&, http::Request&) {});
  plugin::RunnerFunc runner = [this](const Context& ctx, const std::string&, const std::string&,
                                     const std::string& target, const plugin::TaskLog& log) -> Result<void> {
    // Logged before the wait, so a test that sees this line knows the task is running and can act
    // while it is held at the gate.
    log("started");
    if (!gate_.Wait(ctx)) return Fail("cancelled");
    // Checked only after the gate opens, so a failing task also stays running until the test
    // releases it.
    if (target == "fail") return Fail("插件任务失败");
    return {};
  };
  host.RegisterTask({.Kind = job_kind(), .Side = false, .Runner = runner});
  host.RegisterTask({.Kind = side_kind(), .Side = true, .Runner = runner});
  return {};
}

namespace {

class NoWatcher final : public server::WatchController {
 public:
  Result<void> AddFolder(std::string_view) override { return {}; }
  Result<void> RemoveFolder(std::string_view) override { return {}; }
};

}  // namespace

// Held by pointer so the header needs only forward declarations. Service declares it before the
// server, which is therefore destroyed first and never outlives the stores and watcher it points
// to.
struct Service::Impl {
  NoWatcher watcher;
  std::unique_ptr<history::Store> history;
  std::shared_ptr<logstore::Hub> hub;
  std::unique_ptr<update::Manager> update;
  std::atomic<bool> ready{false};
};

// Relies on dir_ being declared before config_path_: members are initialised in declaration order,
// and the path is made from the directory.
Service::Service() : config_path_(dir_.Join("daemon.toml")), impl_(std::make_unique<Impl>()) {}

Service::~Service() { Shutdown(); }

daemoncfg::Config Service::daemon() const {
  std::lock_guard lock(daemon_mu_);
  return daemon_;
}

Result<std::unique_ptr<Service>> Service::Start(ServiceOptions options) {
  // The constructor is private, so make_unique can't call it. From here on an early return
  // destroys the half-built service, and its destructor runs Shutdown, which therefore tests each
  // part for null. The object is on the heap, so references to `s` captured below stay valid after
  // the pointer is returned.
  std::unique_ptr<Service> svc(new Service());
  Service& s = *svc;
  s.daemon_.AdminToken = options.admin_token;
  s.daemon_.Plugins = options.plugins;
  s.daemon_.AdSync = options.adsync;
  if (Result<void> saved = s.daemon_.Save(s.config_path_); !saved) return Fail(saved.error());

  auto history = history::Store::Open(s.dir_.Join("history.db"));
  if (!history) return Fail(history.error());
  s.impl_->history = std::move(*history);
  if (options.updater) {
    // A delay of 1000 hours, about 41 days, keeps the automatic check from firing during a test.
    // The callback below can still change it.
    update::Config cfg{.ManifestURL = "",
                       .CurrentVersion = "",
                       .Variant = "default",
                       .AutoCheckDelay = std::chrono::hours(1000),
                       .AutoCheckJitter = std::chrono::milliseconds(0)};
    if (options.update_config) options.update_config(cfg);
    s.impl_->update = std::make_unique<update::Manager>(std::move(cfg));
  }
  if (options.log_hub) {
    // Stored before the database is attached, so Shutdown also closes the hub when attaching
    // fails.
    s.impl_->hub = std::make_shared<logstore::Hub>();
    if (Result<void> attached = s.impl_->hub->AttachDB(s.dir_.Join("logs.db")); !attached) {
      return Fail(attached.error());
    }
  }

  s.plugins_.push_back(std::make_unique<TestPlugin>("alpha", "阿尔法", false));
  s.plugins_.push_back(std::make_unique<TestPlugin>("beta", "贝塔", false));
  s.plugins_.push_back(std::make_unique<TestPlugin>("lab", "实验室插件", true));

  // Which plugins are active: the disabled list wins; a Lab plugin needs
  // the enabled list.
  const daemoncfg::PluginLists lists = s.daemon_.ResolvePlugins(options.env ? *options.env : Environment{});
  // Plain pointers in build order; plugins_ and extra_ keep ownership.
  std::vector<plugin::Plugin*> built;
  std::map<std::string, bool> active;
  auto named = [](const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  for (const auto& p : s.plugins_) {
    built.push_back(p.get());
    // With Disabled {"beta"} and nothing enabled, alpha is true, beta is false by the first test,
    // and lab is false by the second because it is a Lab plugin no list names.
    active[p->ID()] = !named(lists.Disabled, p->ID()) && (!p->Meta().Lab || named(lists.Enabled, p->ID()));
  }

  // Each saver copies the record, changes the copy, writes the whole file
  // and only then makes the copy current.
  auto commit = [&s](const std::function<void(daemoncfg::Config&)>& change, std::string_view what) -> Result<void> {
    // Held from the copy to the final assignment, so two savers running at once can't lose each
    // other's change. The mutex isn't recursive: `change` must not call daemon() or another saver.
    std::lock_guard lock(s.daemon_mu_);
    daemoncfg::Config copy = s.daemon_;
    change(copy);
    // On failure daemon_ is left untouched, so the record in memory doesn't take on a change that
    // was reported as unsaved.
    if (Result<void> saved = copy.Save(s.config_path_); !saved) {
      return Fail(Sprintf("%s保存失败: %s", what, saved.error().message()));
    }
    s.daemon_ = std::move(copy);
    return {};
  };

  if (options.extra_plugin) {
    s.extra_ = options.extra_plugin([commit](daemoncfg::AdSyncConfig section) {
      return commit([&](daemoncfg::Config& c) { c.AdSync = section; }, "广告同步设置");
    });
    built.push_back(s.extra_.get());
    active[s.extra_->ID()] = !named(lists.Disabled, s.extra_->ID()) &&
                             (!s.extra_->Meta().Lab || named(lists.Enabled, s.extra_->ID()));
  }

  config::Config cfg;
  // The same token as in the saved record, so the running settings and daemon.toml agree from the
  // start.
  cfg.AdminToken = options.admin_token;
  cfg.EmbedBackend = "off";
  cfg.ClipBackend = "off";
  cfg.MultimodalBackend = "off";
  // Runs after the defaults above, so a test can turn an engine back on.
  if (options.configure) options.configure(cfg);
  std::vector<server::Option> opts = {
      server::WithWatcherController(options.watcher ? options.watcher : &s.impl_->watcher),
      server::WithOnFolderAttached([commit](const std::string& folder, bool no_vlm) {
        (void)commit([&](daemoncfg::Config& c) { c.AddFolder(folder, no_vlm); }, "目录");
      }),
      server::WithOnFolderDetached([commit](const std::string& folder, bool) {
        (void)commit([&](daemoncfg::Config& c) { c.RemoveFolder(folder); }, "目录");
      }),
      server::WithSettingsSaver([commit, before = options.before_settings_save](const daemoncfg::Config& rec) {
        // Called before commit takes daemon_mu_, so the hook may itself read daemon() without
        // deadlocking.
        if (before) before();
        return commit(
            [&](daemoncfg::Config& c) {
              // Copies only the sections listed here. The token, folders, plugin lists and the
              // rest keep their current values even if `rec` holds older ones.
              c.ASR = rec.ASR;
              c.Embedding = rec.Embedding;
              c.VLM = rec.VLM;
              c.Clip = rec.Clip;
              c.Describe = rec.Describe;
              c.Multimodal = rec.Multimodal;
              c.Similarity = rec.Similarity;
              // An empty engine name means no change: the stored one stays.
              if (!rec.VectorEngine.empty()) c.VectorEngine = rec.VectorEngine;
            },
            "设置");
      }),
      server::WithMCPAuthSaver([commit](const daemoncfg::Config& rec) {
        return commit([&](daemoncfg::Config& c) { c.MCPAuth = rec.MCPAuth; }, "MCP 访问校验设置");
      }),
      server::WithAdminTokenSaver([commit](const daemoncfg::Config& rec) {
        return commit([&](daemoncfg::Config& c) { c.AdminToken = rec.AdminToken; }, "管理令牌");
      }),
      server::WithSetupState(options.setup_done),
      server::WithSetupSaver([commit](bool done) {
        return commit([&](daemoncfg::Config& c) { c.Setup.Done = done; }, "初始化引导标记");
      }),
      server::WithOnSettingsSaved([fn = options.on_settings_saved](const daemoncfg::Config& saved) {
        if (fn) fn(saved);
      }),
      server::WithPlugins(built, active),
      server::WithPluginsSaver([commit](const server::PluginsMutator& mutate) {
        return commit([&](daemoncfg::Config& c) { mutate(c.Plugins); }, "插件开关");
      }),
      server::WithHistoryStore(s.impl_->history.get()),
  };
  if (s.impl_->hub) opts.push_back(server::WithLogStore(s.impl_->hub.get()));
  if (s.impl_->update) opts.push_back(server::WithUpdate(s.impl_->update.get()));
  s.server_ = server::Server::New(std::move(cfg), nullptr, std::move(opts));
  if (options.env) s.server_->Admin().SetEnvironmentForTesting(*options.env);
  if (options.configure_server) options.configure_server(*s.server_);
  // Inactive plugins are initialised too; the active map given to the server above is what tells
  // them apart.
  for (const auto& p : s.plugins_) {
    if (Result<void> ok = p->Init(s.server_->Plugins().HostFor(*p)); !ok) {
      return Fail(Sprintf("初始化插件 %s: %s", p->ID(), ok.error().message()));
    }
  }
  if (s.extra_) {
    if (Result<void> ok = s.extra_->Init(s.server_->Plugins().HostFor(*s.extra_)); !ok) {
      return Fail(Sprintf("初始化插件 %s: %s", s.extra_->ID(), ok.error().message()));
    }
  }

  // The listeners come first so that the listen address is known when the
  // routes are mounted; nothing is served until then.
  s.router_ = std::make_unique<http::Router>();
  // Shared by both listeners. It may run as soon as the first one is bound, while this function is
  // still mounting routes.
  auto serve = [&s](http::ResponseWriter& w, http::Request& r) {
    // Pairs with the store at the end of Start: a handler that reads true also sees the finished
    // router, and until then the router isn't touched.
    if (!s.impl_->ready.load()) {
      http::WriteError(w, "starting", http::kStatusServiceUnavailable);
      return;
    }
    s.router_->Serve(w, r);
  };
  auto main = http::Server::Start({.addr = options.addr}, serve);
  if (!main) return Fail(main.error());
  s.http_ = std::move(*main);
  auto remote = http::Server::Start({.addr = "127.0.0.1:0"},
                                    [serve, peer = options.remote_peer](http::ResponseWriter& w, http::Request& r) {
                                      r.SetRemoteAddrForTesting(peer);
                                      serve(w, r);
                                    });
  if (!remote) return Fail(remote.error());
  s.remote_ = std::move(*remote);
  s.server_->Settings().Update([addr = s.http_->addr()](config::Config& c) { c.Addr = addr; });

  s.router_->Handle("/mcp", s.server_->MCPHandler());
  if (Result<void> mounted = s.server_->Admin().Mount(*s.router_); !mounted) return Fail(mounted.error());
  Result<http::Handler> panel = adminui::Handler();
  if (!panel) return Fail(panel.error());
  s.router_->Handle("/ui/", std::move(*panel));
  auto to_panel = [](http::ResponseWriter& w, http::Request& r) { http::Redirect(w, r, "/ui/", http::kStatusFound); };
  s.router_->Handle("/ui", to_panel);
  s.router_->Handle("/", to_panel);
  // Checked once after the last route, so a registration error recorded by the router fails Start
  // rather than surfacing in a later request.
  if (s.router_->error()) return Fail(*s.router_->error());
  s.impl_->ready.store(true);
  return svc;
}

logstore::Hub* Service::log_hub() const { return impl_->hub.get(); }

uint16_t Service::port() const { return http_->port(); }
std::string Service::addr() const { return http_->addr(); }
std::string Service::base_url() const { return Sprintf("http://127.0.0.1:%d", static_cast<int>(port())); }
uint16_t Service::remote_port() const { return remote_->port(); }

// Finds only the three built-in test plugins, not the extra one. An unknown id aborts the process,
// since there is no object to return a reference to.
TestPlugin& Service::plugin(std::string_view id) {
  for (auto& p : plugins_) {
    if (p->ID() == id) return *p;
  }
  std::abort();
}

// Runs once; the destructor's call after an explicit one returns at once. Parts that Start never
// reached are null and skipped.
void Service::Shutdown() {
  if (closed_) return;
  closed_ = true;
  // Opened first so that runners waiting at a gate can finish rather than hold up the closing
  // steps below.
  for (auto& p : plugins_) p->gate().Open();
  if (remote_) remote_->Shutdown(std::chrono::seconds(2));
  if (http_) http_->Shutdown(std::chrono::seconds(2));
  // Closed before the plugins and the hub, because the server holds plain pointers to both.
  if (server_) server_->Close();
  if (extra_) (void)extra_->Close();
  // Reverse build order: the extra plugin, built last, was closed just above.
  for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it) (void)(*it)->Close();
  if (impl_->hub) (void)impl_->hub->Close();
}

}  // namespace tavik::testservice
