// Test-only: the tavik executable with test plugins and hooks, chosen by
// environment variables, for the serve tests.
//
//   TAVIK_TEST_PLUGINS="failstart,blockclose"   plugins built instead of the known ones
//   TAVIK_TEST_QUIT_BEFORE_PUBLISH=1            the updater's quit arrives just before the handle is published
//   TAVIK_TEST_QUIT_AFTER_PUBLISH=1             the updater's quit arrives once the handle is published
//   TAVIK_TEST_BREAK_LISTENER=1                 the listener fails once the handle is published
//
// failstart  registers "GET /api/failstart/ping" in Init; its Start fails
// blockclose its Close never returns
// holdclose  its Close waits until the file named by TAVIK_TEST_RELEASE_CLOSE exists
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/commands.h"
#include "app/service.h"
#include "base/strings.h"
#include "platform/log/logger.h"
#include "plugin/plugin.h"

namespace {

using namespace tavik;

class ProbePlugin final : public plugin::Plugin {
 public:
  explicit ProbePlugin(std::string id) : id_(std::move(id)) {}

  Result<void> Close() override {
    if (id_ == "blockclose") {
      log::Printf("blockclose: Close 阻塞");
      while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (id_ == "holdclose") {
      const char* release = std::getenv("TAVIK_TEST_RELEASE_CLOSE");
      log::Printf("holdclose: Close 等待放行");
      while (release != nullptr && !std::filesystem::exists(release)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      log::Printf("holdclose: Close 已放行");
    }
    return {};
  }
  std::vector<doctor::Status> Doctor(const config::Config&, const daemoncfg::Config&) override { return {}; }
  std::string ID() const override { return id_; }
  Result<void> Init(plugin::Host& host) override {
    host.HandleRoute("GET /api/" + id_ + "/ping", [id = id_](http::ResponseWriter& w, http::Request&) {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      (void)w.Write("pong " + id);
    });
    return {};
  }
  plugin::Meta Meta() const override {
    plugin::Meta m;
    m.Name = "探针 " + id_;
    return m;
  }
  void Reload(const daemoncfg::Config&) override {}
  Result<void> Start() override {
    if (id_ == "failstart") return Fail("探针启动失败");
    return {};
  }

 private:
  std::string id_;
};

}  // namespace

int main(int argc, char** argv) {
  if (const char* list = std::getenv("TAVIK_TEST_PLUGINS")) {
    std::vector<plugins::Maker> makers;
    for (std::string_view id : strings::Split(list, ",")) {
      if (id.empty()) continue;
      makers.push_back([id = std::string(id)](const plugins::BuildInput&) { return std::make_unique<ProbePlugin>(id); });
    }
    app::SetPluginMakersForTesting(std::move(makers));
  }
  if (const char* quit = std::getenv("TAVIK_TEST_QUIT_BEFORE_PUBLISH"); quit && std::string_view(quit) == "1") {
    app::SetBeforePublishHookForTesting([](app::ProcessState& process) {
      process.quitHook("自更新重启");
      log::Printf("probe: 发布前的退出请求已送出");
    });
  }
  // On a thread of its own, as the updater's own restart comes.
  static std::jthread after_publish;
  auto on = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && std::string_view(v) == "1";
  };
  const bool quit = on("TAVIK_TEST_QUIT_AFTER_PUBLISH");
  const bool break_listener = on("TAVIK_TEST_BREAK_LISTENER");
  if (quit || break_listener) {
    after_publish = std::jthread([quit](std::stop_token stop) {
      while (!stop.stop_requested()) {
        app::ProcessState* process = app::ProcessState::Current();
        std::shared_ptr<app::serviceHandle> h = process ? process->Handle() : nullptr;
        if (h && quit) {
          log::Printf("probe: 发送自更新重启的退出请求");
          process->quitHook("自更新重启");
          return;
        }
        if (h) {
          log::Printf("probe: 监听套接字失效");
          h->HTTP().BreakListenerForTesting();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  return app::Main(argc, argv);
}
