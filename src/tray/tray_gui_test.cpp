// The tray on a real display, driven through its exported dbusmenu the way a
// status-notifier host drives it. Needs tests/gui/run-headless (Xvfb, a
// private session bus, openbox, a StatusNotifierWatcher). Each case runs the
// tray in a child process of its own: GTK and GIO read their environment
// (the default browser's desktop files) once per process, and the tray's
// quit guard is process-wide.
#include <dlfcn.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/environment.h"
#include "base/file.h"
#include "base/strings.h"
#include "platform/gui/gui.h"
#include "platform/image/codec.h"
#include "platform/process/process.h"
#include "tests/support/programs.h"
#include "tests/support/time_limits.h"
#include "tray/testing/dbusmenu_client.h"
#include "tray/tray.h"

// With TAVIK_TRAY_LATE_BUS set, this program stages the indicator library's
// start-up race: the first session-bus request the library makes is
// answered only after the watcher's name appeared to its first watch. The
// program exports these two functions, so the library's calls land here;
// everything else is passed on unchanged. All of it runs on the main thread.
namespace latebus {

struct Held {
  GAsyncReadyCallback done = nullptr;
  gpointer data = nullptr;
  GAsyncResult* result = nullptr;
};

struct Watch {
  GBusNameAppearedCallback appeared;
  GBusNameVanishedCallback vanished;
  gpointer data;
  GDestroyNotify free_data;
};

bool g_staged_bus = false, g_staged_watch = false, g_appeared = false;
Held g_held;

bool On() { return std::getenv("TAVIK_TRAY_LATE_BUS") != nullptr; }

bool FromIndicator(void* caller) {
  Dl_info info{};
  return ::dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "appindicator") != nullptr;
}

void Release() {
  if (g_held.result == nullptr) return;
  Held h = std::exchange(g_held, Held{});
  std::fprintf(stderr, "late bus: the indicator's bus came after its watcher appeared\n");
  h.done(nullptr, h.result, h.data);
  g_object_unref(h.result);
}

void BusDone(GObject*, GAsyncResult* result, gpointer data) {
  auto* h = static_cast<Held*>(data);
  g_held = {h->done, h->data, G_ASYNC_RESULT(g_object_ref(result))};
  delete h;
  if (g_appeared) Release();
}

void Appeared(GDBusConnection* c, const gchar* name, const gchar* owner, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  if (w->appeared != nullptr) w->appeared(c, name, owner, w->data);
  g_appeared = true;
  Release();
}

void Vanished(GDBusConnection* c, const gchar* name, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  if (w->vanished != nullptr) w->vanished(c, name, w->data);
}

void FreeWatch(gpointer data) {
  auto* w = static_cast<Watch*>(data);
  if (w->free_data != nullptr) w->free_data(w->data);
  delete w;
}

}  // namespace latebus

extern "C" {

__attribute__((visibility("default"))) void g_bus_get(GBusType type, GCancellable* cancellable,
                                                      GAsyncReadyCallback done, gpointer data) {
  using Fn = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static auto real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "g_bus_get"));
  if (latebus::On() && !latebus::g_staged_bus && latebus::FromIndicator(__builtin_return_address(0))) {
    latebus::g_staged_bus = true;
    real(type, cancellable, latebus::BusDone, new latebus::Held{done, data, nullptr});
    return;
  }
  real(type, cancellable, done, data);
}

__attribute__((visibility("default"))) guint g_bus_watch_name(GBusType type, const gchar* name,
                                                              GBusNameWatcherFlags flags,
                                                              GBusNameAppearedCallback appeared,
                                                              GBusNameVanishedCallback vanished, gpointer data,
                                                              GDestroyNotify free_data) {
  using Fn = guint (*)(GBusType, const gchar*, GBusNameWatcherFlags, GBusNameAppearedCallback,
                       GBusNameVanishedCallback, gpointer, GDestroyNotify);
  static auto real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "g_bus_watch_name"));
  if (latebus::On() && !latebus::g_staged_watch && latebus::FromIndicator(__builtin_return_address(0))) {
    latebus::g_staged_watch = true;
    return real(type, name, flags, latebus::Appeared, latebus::Vanished,
                new latebus::Watch{appeared, vanished, data, free_data}, latebus::FreeWatch);
  }
  return real(type, name, flags, appeared, vanished, data, free_data);
}

}  // extern "C"

namespace tavik::tray {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kSelf = "/proc/self/exe";

bool Headless() { return !Environment::Process().Get("TAVIK_HEADLESS").empty(); }
std::string Scenario() { return std::string(Environment::Process().Get("TAVIK_TRAY_SCENARIO")); }

using tavik::tray::trayhost::Bus;
using tavik::tray::trayhost::Item;
using tavik::tray::trayhost::MenuEntry;
using tavik::tray::trayhost::Click;
using tavik::tray::trayhost::IdOf;
using tavik::tray::trayhost::AwaitItem;

// The child side: runs the tray on this (main) thread while a driver thread
// does what TAVIK_TRAY_SCENARIO says, then prints what was called.
TEST(TrayScenario, Run) {
  if (Scenario().empty()) GTEST_SKIP() << "runs only as a child of TrayGuiTest";
  std::string scenario = Scenario();
  std::atomic<int> requested = 0, quit = 0;
  Bus bus;
  ASSERT_TRUE(bus.ok());
  GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(own, nullptr);
  std::string own_name = g_dbus_connection_get_unique_name(own);

  std::jthread driver;
  if (scenario != "simulate") {
    driver = std::jthread([&] {
      std::optional<Item> item = AwaitItem(bus, own_name);
      if (!item) {
        ADD_FAILURE() << "the tray never registered with the watcher";
        Quit();
        return;
      }
      std::vector<MenuEntry> entries = trayhost::AwaitLayout(bus, *item, 3);
      EXPECT_EQ(entries.size(), 3u);
      if (entries.size() == 3) {
        EXPECT_EQ(entries[0].label, "打开配置面板");
        EXPECT_EQ(entries[1].type, "separator");
        EXPECT_EQ(entries[2].label, "退出");
      }
      if (scenario == "signal") {
        Quit();
        Quit();
        return;
      }
      if (scenario == "icon") {
        // The image as a panel finds it: the item's theme path and name.
        const std::string file = trayhost::ItemText(bus, *item, "IconThemePath") + "/" +
                                 trayhost::ItemText(bus, *item, "IconName") + ".png";
        Result<std::string> png = ReadFile(file);
        EXPECT_TRUE(png) << file;
        if (png) {
          EXPECT_TRUE(WriteFile(std::string(Environment::Process().Get("TAVIK_TRAY_ICON_COPY")), *png));
        }
        Quit();
        return;
      }
      Click(bus, *item, IdOf(entries, "打开配置面板"));
      Click(bus, *item, IdOf(entries, "退出"));
    });
  }
  bool crashed = RunSafe({.UIURL = std::string(Environment::Process().Get("TAVIK_TRAY_URL")),
                          .OnQuitRequested = [&] { ++requested; },
                          .OnQuit = [&] { ++quit; }});
  if (driver.joinable()) driver.join();
  Quit();  // after the end: nothing
  std::printf("scenario: crashed=%d requested=%d quit=%d\n", int(crashed), requested.load(), quit.load());
  std::fflush(stdout);
  g_object_unref(own);
}

TEST(TrayScenario, Dialog) {
  if (Scenario() != "dialog") GTEST_SKIP() << "runs only as a child of TrayGuiTest";
  Result<std::string> pressed = gui::ShowMessageDialog(
      {.style = "warning", .title = "Tavik", .message = "Tavik 桌面版启动失败：\n端口被占用",
       .buttons = {"好"}, .default_button = "好", .cancel_button = ""});
  ASSERT_TRUE(pressed.has_value()) << pressed.error().message();
  std::printf("pressed=%s\n", pressed->c_str());
  std::fflush(stdout);
}

class TrayGuiTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!Headless()) GTEST_SKIP() << "needs tests/gui/run-headless";
    if (!Scenario().empty()) GTEST_SKIP() << "a scenario child";
  }

  // A desktop-file tree whose only browser is a stub recording its argument
  // in `record`; or, with `handler` false, no browser at all.
  std::vector<std::pair<std::string, std::optional<std::string>>> XdgEnv(bool handler, const std::string& record) {
    std::string data = dir_.Join("xdg-data"), config = dir_.Join("xdg-config");
    EXPECT_TRUE(MakeDirs(data + "/applications").has_value());
    EXPECT_TRUE(MakeDirs(config).has_value());
    if (handler) {
      std::string stub = dir_.Join("browser-stub");
      EXPECT_TRUE(WriteFile(stub, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record + "'\n", 0755).has_value());
      EXPECT_TRUE(WriteFile(data + "/applications/stub-browser.desktop",
                            "[Desktop Entry]\nType=Application\nName=Stub\nExec=" + stub +
                                " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
                      .has_value());
      EXPECT_TRUE(WriteFile(config + "/mimeapps.list",
                            "[Default Applications]\nx-scheme-handler/http=stub-browser.desktop\n"
                            "x-scheme-handler/https=stub-browser.desktop\n")
                      .has_value());
    }
    return {{"XDG_DATA_DIRS", data}, {"XDG_DATA_HOME", data}, {"XDG_CONFIG_HOME", config},
            {"XDG_CONFIG_DIRS", config}, {"BROWSER", std::nullopt}};
  }

  process::Outcome RunChild(std::vector<std::pair<std::string, std::optional<std::string>>> env,
                            const std::string& filter = "TrayScenario.Run") {
    process::Command cmd{.program = kSelf, .args = {"--gtest_filter=" + filter}, .env = std::move(env),
                         .output = process::Output::kCombined};
    return process::Run(cmd, Context::Background().WithTimeout(testsupport::Limit(120s)));
  }

  std::string AwaitRecord(const std::string& file) {
    std::string record;
    (void)testsupport::WaitUntil([&] {
      Result<std::string> text = ReadFile(file);
      if (text && !text->empty() && text->back() == '\n') record = *text;
      return !record.empty();
    }, 60s, 20ms);
    return record;
  }

  testsupport::TempDir dir_;
};

struct OpenCase {
  const char* name;
  bool gio_handler;
  bool xdg_open_stub;
};

class TrayOpenTest : public TrayGuiTest, public testing::WithParamInterface<OpenCase> {};

// The panel entry opens the normalised address with the desktop's handler,
// else with xdg-open, else says where to go by hand; the quit entry then
// calls OnQuitRequested once and OnQuit once.
TEST_P(TrayOpenTest, MenuOpensThePanelThenQuits) {
  const OpenCase& c = GetParam();
  std::string record = dir_.Join("opened");
  std::string bin = dir_.Join("bin");
  ASSERT_TRUE(MakeDirs(bin).has_value());
  if (c.xdg_open_stub) {
    ASSERT_TRUE(WriteFile(bin + "/xdg-open", "#!/bin/sh\necho \"$#:$1\" >> '" + record + "'\n", 0755).has_value());
  }
  auto env = XdgEnv(c.gio_handler, record);
  env.push_back({"PATH", bin});
  env.push_back({"TAVIK_TRAY_SCENARIO", "menu"});
  env.push_back({"TAVIK_TRAY_URL", " http://0.0.0.0:8765/ui "});
  env.push_back({"TAVIK_TRAY_SIMULATE_QUIT", std::nullopt});
  process::Outcome out = RunChild(env);
  ASSERT_TRUE(out.ok()) << out.stdout_text;
  EXPECT_THAT(out.stdout_text, HasSubstr("scenario: crashed=0 requested=1 quit=1"));
  EXPECT_THAT(out.stdout_text, HasSubstr("[tray] 收到「退出」点击，开始关闭服务"));
  EXPECT_THAT(out.stdout_text, HasSubstr("[tray] onExit 回调（best-effort 兜底）"));
  if (c.gio_handler) {
    EXPECT_EQ(AwaitRecord(record), "http://127.0.0.1:8765/ui\n");
  } else if (c.xdg_open_stub) {
    EXPECT_EQ(AwaitRecord(record), "1:http://127.0.0.1:8765/ui\n");
  } else {
    EXPECT_THAT(out.stdout_text, HasSubstr("❌ 打开浏览器失败: "));
    EXPECT_THAT(out.stdout_text, HasSubstr("（请手动访问 http://127.0.0.1:8765/ui）"));
  }
  if (c.gio_handler || c.xdg_open_stub) {
    EXPECT_THAT(out.stdout_text, Not(HasSubstr("❌")));
  }
}

INSTANTIATE_TEST_SUITE_P(Openers, TrayOpenTest,
                         testing::Values(OpenCase{"DesktopHandler", true, true}, OpenCase{"XdgOpen", false, true},
                                         OpenCase{"Neither", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrayGuiTest, SimulatedQuitCallsOnlyOnQuit) {
  process::Outcome out = RunChild({{"TAVIK_TRAY_SCENARIO", "simulate"}, {"TAVIK_TRAY_SIMULATE_QUIT", "300ms"}});
  ASSERT_TRUE(out.ok()) << out.stdout_text;
  EXPECT_THAT(out.stdout_text, HasSubstr("[tray] 注入模拟「退出」点击（TAVIK_TRAY_SIMULATE_QUIT=300ms）"));
  EXPECT_THAT(out.stdout_text, HasSubstr("scenario: crashed=0 requested=0 quit=1"));
  EXPECT_THAT(out.stdout_text, Not(HasSubstr("收到「退出」点击")));
}

// As the signal thread does it: Quit from another thread ends the tray; the
// second Quit finds the guard used.
TEST_F(TrayGuiTest, QuitFromAnotherThreadEndsTheTrayOnce) {
  process::Outcome out = RunChild({{"TAVIK_TRAY_SCENARIO", "signal"}, {"TAVIK_TRAY_SIMULATE_QUIT", "bogus"}});
  ASSERT_TRUE(out.ok()) << out.stdout_text;
  EXPECT_THAT(out.stdout_text, HasSubstr("scenario: crashed=0 requested=0 quit=1"));
  EXPECT_THAT(out.stdout_text, Not(HasSubstr("注入模拟")));
}

// The indicator library's lost start-up race (its bus arriving after the
// watcher's name appeared) leaves no item behind: the tray still registers,
// and its menu's entries still work.
TEST_F(TrayGuiTest, TrayRegistersWhenTheIndicatorsBusComesAfterTheWatcher) {
  auto env = XdgEnv(false, dir_.Join("opened"));
  env.push_back({"PATH", dir_.path()});
  env.push_back({"TAVIK_TRAY_SCENARIO", "menu"});
  env.push_back({"TAVIK_TRAY_URL", "http://127.0.0.1:8765/ui"});
  env.push_back({"TAVIK_TRAY_LATE_BUS", "1"});
  process::Outcome out = RunChild(env);
  ASSERT_TRUE(out.ok()) << out.stdout_text;
  EXPECT_THAT(out.stdout_text, HasSubstr("late bus: the indicator's bus came after its watcher appeared"));
  EXPECT_THAT(out.stdout_text, HasSubstr("（请手动访问 http://127.0.0.1:8765/ui）"));
  EXPECT_THAT(out.stdout_text, HasSubstr("scenario: crashed=0 requested=1 quit=1"));
}

TEST_F(TrayGuiTest, DialogIsFoundByTitleAndClosedWithReturn) {
  Result<std::string> xdotool = testsupport::RequireProgram("xdotool");
  ASSERT_TRUE(xdotool.has_value()) << xdotool.error().message();
  process::Outcome child;
  std::atomic<bool> ended = false;
  std::jthread runner([&] {
    child = RunChild({{"TAVIK_TRAY_SCENARIO", "dialog"}}, "TrayScenario.Dialog");
    ended = true;
  });
  // Real key events go to the focused window, so the dialog is activated
  // first and the key sent on its own (a key aimed at a window, also the
  // one a chained xdotool search leaves behind, is synthetic, which GTK
  // ignores); a dialog mapped but not yet taking input gets another try.
  auto xdotool_run = [&](std::vector<std::string> args) {
    return process::Run({.program = *xdotool, .args = std::move(args)}, Context::Background().WithTimeout(60s));
  };
  const auto deadline = std::chrono::steady_clock::now() + testsupport::Limit(120s);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    process::Outcome found = xdotool_run({"search", "--onlyvisible", "--name", "^Tavik$"});
    std::string window(strings::TrimSpace(found.stdout_text.substr(0, found.stdout_text.find('\n'))));
    if (found.ok() && !window.empty()) {
      (void)xdotool_run({"windowactivate", "--sync", window});
      (void)xdotool_run({"key", "Return"});
    }
    std::this_thread::sleep_for(20ms);
  }
  runner.join();
  ASSERT_TRUE(child.ok()) << child.stdout_text;
  EXPECT_THAT(child.stdout_text, HasSubstr("pressed=好"));
}

// The share of the icon's square, weighted by its opacity, drawn in colours
// that stand out from `panel` by a contrast ratio of at least 3:1 (the
// least for a graphic to be made out).
double ReadableShare(const image::Image& icon, image::Rgba panel) {
  auto lum = [](double r, double g, double b) {
    auto lin = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const double bg = lum(panel.r / 255.0, panel.g / 255.0, panel.b / 255.0);
  double readable = 0;
  for (int y = 0; y < icon.height(); ++y) {
    for (int x = 0; x < icon.width(); ++x) {
      const image::Rgba c = icon.At(x, y);  // premultiplied: composited over the panel
      const double a = c.a / 255.0;
      auto over = [&](uint8_t v, uint8_t p) { return (v + (1 - a) * p) / 255.0; };
      const double l = lum(over(c.r, panel.r), over(c.g, panel.g), over(c.b, panel.b));
      const double ratio = (std::max(l, bg) + 0.05) / (std::min(l, bg) + 0.05);
      if (ratio >= 3.0) readable += a;
    }
  }
  return readable / (static_cast<double>(icon.width()) * icon.height());
}

// The status-area image on this desktop reads on a light panel and on a
// dark one: a fair part of it stands out from either.
TEST_F(TrayGuiTest, StatusIconReadsOnLightAndDarkPanels) {
  const std::string copy = dir_.Join("icon.png");
  process::Outcome out = RunChild({{"TAVIK_TRAY_SCENARIO", "icon"}, {"TAVIK_TRAY_ICON_COPY", copy}});
  ASSERT_TRUE(out.ok()) << out.stdout_text;
  Result<std::string> png = ReadFile(copy);
  ASSERT_TRUE(png) << out.stdout_text;
  Result<image::Image> icon = image::DecodePNG(*png);
  ASSERT_TRUE(icon) << icon.error().message();
  ASSERT_GE(icon->width(), 22);
  const std::pair<const char*, image::Rgba> panels[] = {{"light", {246, 245, 244, 255}}, {"dark", {48, 48, 48, 255}}};
  for (const auto& [name, panel] : panels) EXPECT_GE(ReadableShare(*icon, panel), 0.2) << name << " panel";
}

TEST_F(TrayGuiTest, TrayDebugEndsWithTheSimulatedQuit) {
  process::Outcome out =
      process::Run({.program = TAVIK_EXE,
                                       .args = {"traydebug", "ignored"}, .env = {{"TAVIK_TRAY_SIMULATE_QUIT", "500ms"}},
                    .output = process::Output::kCombined},
                   Context::Background().WithTimeout(120s));
  ASSERT_TRUE(out.ok()) << out.stdout_text;
  EXPECT_THAT(out.stdout_text, HasSubstr("[traydebug] OnQuit 执行"));
  EXPECT_THAT(out.stdout_text, HasSubstr("[traydebug] tray.RunSafe 返回（crashed=false），程序即将结束"));
}

}  // namespace
}  // namespace tavik::tray
