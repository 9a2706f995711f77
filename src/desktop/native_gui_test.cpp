// The native layer on a real display: the GTK dialogs behind the C entry
// points, driven with xdotool the way a user answers them, and the taskbar
// hints read back with xprop. Needs tests/gui/run-headless (Xvfb, a
// private session bus, openbox).
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/environment.h"
#include "base/file.h"
#include "base/strings.h"
#include "desktop/bridge.h"
#include "desktop/desktop_test_support.h"
#include "desktop/framework.h"
#include "desktop/native.h"
#include "platform/gui/gui.h"
#include "platform/http/url.h"
#include "platform/process/process.h"
#include "tests/support/programs.h"
#include "tests/support/time_limits.h"

namespace tavik::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

bool Headless() { return !Environment::Process().Get("TAVIK_HEADLESS").empty(); }

process::Outcome Tool(const std::string& program, std::vector<std::string> args) {
  return process::Run({.program = program, .args = std::move(args)}, Context::Background().WithTimeout(60s));
}

std::string Xdotool() {
  static const std::string path = testsupport::RequireProgram("xdotool").value_or("xdotool");
  return path;
}

// The visible windows named exactly `title`.
std::vector<std::string> Windows(const std::string& title) {
  process::Outcome found = Tool(Xdotool(), {"search", "--onlyvisible", "--name", "^" + title + "$"});
  std::vector<std::string> out;
  for (const std::string& line : strings::Split(found.stdout_text, "\n")) {
    if (!strings::TrimSpace(line).empty()) out.emplace_back(strings::TrimSpace(line));
  }
  return out;
}

// Waits for the window, focuses it and sends `keys` as real key events
// (GTK ignores events aimed at a window, so the window is activated first);
// a dialog mapped but not yet taking input gets another try until `done`.
void Answer(const std::string& title, const std::vector<std::vector<std::string>>& steps,
            const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + testsupport::Limit(120s);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::vector<std::string> w = Windows(title);
    if (!w.empty()) {
      (void)Tool(Xdotool(), {"windowactivate", "--sync", w[0]});
      for (auto step : steps) {
        for (std::string& arg : step) {
          if (arg == "%1") arg = w[0];
        }
        (void)Tool(Xdotool(), step);
      }
      (void)testsupport::WaitUntil(done, 3s, 20ms);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
}

class NativeGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Headless()) GTEST_SKIP() << "needs tests/gui/run-headless";
  }

  // Runs `work` on a thread of its own while this (main) thread runs the
  // application's loop, which `work` ends.
  void OffMain(const std::function<void()>& work) {
    Result<std::unique_ptr<gui::Application>> app = gui::Application::New({.name = "Tavik"});
    ASSERT_TRUE(app.has_value()) << app.error().message();
    std::jthread t([&] {
      work();
      (*app)->Quit();
    });
    (*app)->Run();
  }

  std::unique_ptr<NativeLayer> native_ = NewNativeLayer();
};

// Before any application opened the display the layer is not available.
TEST(NativeLayerTest, NotAvailableWithoutADisplay) {
  std::unique_ptr<NativeLayer> native = NewNativeLayer();
  EXPECT_EQ(native->nativeMessage("info", "t", "m", "好", "", "好", ""), std::nullopt);
  EXPECT_EQ(native->nativeOpenDir("t", true), std::nullopt);
  EXPECT_EQ(native->nativeSave("t", "a.txt"), std::nullopt);
  native->setDockIconVisible(false);
  native->activateApp();
}

struct KeyCase {
  const char* title;
  std::string ok_label;
  std::vector<std::vector<std::string>> keys;
  std::optional<bool> confirmed;
};

// Escape presses 取消, Return the OK label, an OK label of 取消 is true
// either way, and a close by the window manager is the unknown answer.
TEST_F(NativeGuiTest, ConfirmKeysAndWindowManagerClose) {
  const std::vector<KeyCase> cases = {
      {"ConfirmEscape", "删除", {{"key", "Escape"}}, false},
      {"ConfirmReturn", "删除", {{"key", "Return"}}, true},
      {"ConfirmCancelLabel", "取消", {{"key", "Return"}}, true},
      {"ConfirmClosed", "删除", {{"key", "alt+F4"}}, false},
  };
  std::vector<std::optional<bool>> got(cases.size());
  std::optional<std::string> closed_alert;
  OffMain([&] {
    for (size_t i = 0; i < cases.size(); ++i) {
      std::atomic<bool> done = false;
      std::jthread driver([&] { Answer(cases[i].title, cases[i].keys, [&] { return done.load(); }); });
      got[i] = platformConfirm(*native_, cases[i].title, "确定要继续吗？", cases[i].ok_label);
      done = true;
    }
    std::atomic<bool> done = false;
    std::jthread driver([&] { Answer("AlertClosed", {{"key", "alt+F4"}}, [&] { return done.load(); }); });
    closed_alert = platformAlert(*native_, "AlertClosed", "关闭");
    done = true;
  });
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].confirmed) << cases[i].title;
  EXPECT_EQ(closed_alert, std::optional<std::string>(""));
}

TEST_F(NativeGuiTest, FolderAndSaveDialogsCancelledClosedAndAnswered) {
  testsupport::TempDir dir;
  const std::string file = dir.Join("export 1.txt");
  ASSERT_TRUE(MakeDirs(dir.Join("videos 1")).has_value());
  std::optional<std::string> dir_cancel, dir_closed, dir_pick, save_cancel, save_pick;
  OffMain([&] {
    auto run = [&](const std::string& title, std::vector<std::vector<std::string>> keys,
                   const std::function<std::optional<std::string>()>& call) {
      std::atomic<bool> done = false;
      std::jthread driver([&] { Answer(title, keys, [&] { return done.load(); }); });
      std::optional<std::string> r = call();
      done = true;
      return r;
    };
    dir_cancel = run("选择目录", {{"key", "Escape"}}, [&] { return native_->nativeOpenDir("选择目录", true); });
    dir_closed = run("选择视频目录", {{"key", "alt+F4"}}, [&] { return native_->nativeOpenDir("选择视频目录", true); });
    dir_pick = run("选择目录2",
                   {{"mousemove", "--window", "%1", "58", "79", "click", "1"}, {"sleep", "0.5"}, {"key", "ctrl+l"},
                    {"type", "--delay", "20", dir.Join("videos 1") + "/"}, {"sleep", "0.5"}, {"key", "Return"},
                    {"sleep", "0.5"}, {"key", "Return"}},
                   [&] { return native_->nativeOpenDir("选择目录2", true); });
    save_cancel = run("保存文件", {{"key", "Escape"}}, [&] { return native_->nativeSave("保存文件", "导出.txt"); });
    save_pick = run("导出字幕", {{"key", "ctrl+a"}, {"type", "--delay", "20", file}, {"sleep", "0.5"}, {"key", "Return"}},
                    [&] { return native_->nativeSave("导出字幕", "导出.txt"); });
  });
  EXPECT_EQ(dir_cancel, std::optional<std::string>(""));
  EXPECT_EQ(dir_closed, std::optional<std::string>(""));
  EXPECT_EQ(dir_pick, std::optional<std::string>(dir.Join("videos 1")));
  EXPECT_EQ(save_cancel, std::optional<std::string>(""));
  EXPECT_EQ(save_pick, std::optional<std::string>(file));
  EXPECT_FALSE(ReadFile(file).has_value());  // the dialog writes nothing
}

// Two calls at once: the second dialog appears only after the first was
// answered.
TEST_F(NativeGuiTest, TwoDialogsAtOnceAppearInTurn) {
  std::atomic<int> answered = 0;
  std::atomic<bool> both_seen = false;
  std::vector<std::string> order;
  std::mutex mu;
  OffMain([&] {
    std::jthread a([&] {
      std::optional<std::string> r = native_->nativeMessage("info", "TurnA", "a", "好", "", "好", "");
      std::lock_guard lock(mu);
      order.push_back("A=" + r.value_or("?"));
      ++answered;
    });
    std::jthread b([&] {
      std::optional<std::string> r = native_->nativeMessage("info", "TurnB", "b", "好", "", "好", "");
      std::lock_guard lock(mu);
      order.push_back("B=" + r.value_or("?"));
      ++answered;
    });
    const auto deadline = std::chrono::steady_clock::now() + testsupport::Limit(120s);
    while (answered < 2 && std::chrono::steady_clock::now() < deadline) {
      std::vector<std::string> wa = Windows("TurnA"), wb = Windows("TurnB");
      if (!wa.empty() && !wb.empty()) both_seen = true;
      const std::vector<std::string>& w = !wa.empty() ? wa : wb;
      if (!w.empty()) {
        (void)Tool(Xdotool(), {"windowactivate", "--sync", w[0]});
        (void)Tool(Xdotool(), {"key", "Return"});
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_FALSE(both_seen);
  EXPECT_EQ(answered, 2);
  EXPECT_THAT(order, ::testing::UnorderedElementsAre("A=好", "B=好"));
}

// On the main thread itself the dialog runs directly, without a loop
// running, and does not dead-lock.
TEST_F(NativeGuiTest, FromTheMainThread) {
  Result<std::unique_ptr<gui::Application>> app = gui::Application::New({.name = "Tavik"});
  ASSERT_TRUE(app.has_value());
  std::atomic<bool> done = false;
  std::jthread driver([&] { Answer("MainAlert", {{"key", "Return"}}, [&] { return done.load(); }); });
  std::optional<std::string> pressed = platformAlert(*native_, "MainAlert", "主线程");
  done = true;
  EXPECT_EQ(pressed, std::optional<std::string>("好"));
}

std::string WindowState(const std::string& window) {
  Result<std::string> xprop = testsupport::RequireProgram("xprop");
  if (!xprop) return "no xprop";
  return Tool(*xprop, {"-id", window, "_NET_WM_STATE"}).stdout_text;
}

// An accessory application's windows leave the taskbar and pager; back to
// regular they return, also for a window already shown.
TEST_F(NativeGuiTest, DockIconMapsToTaskbarHints) {
  std::string hidden_state, shown_state;
  OffMain([&] {
    native_->setDockIconVisible(false);
    std::atomic<bool> done = false;
    std::jthread driver([&] {
      std::vector<std::string> w;
      const auto deadline = std::chrono::steady_clock::now() + testsupport::Limit(120s);
      while (w.empty() && std::chrono::steady_clock::now() < deadline) {
        w = Windows("Hints");
        if (w.empty()) std::this_thread::sleep_for(20ms);
      }
      if (w.empty()) return;
      (void)testsupport::WaitUntil([&] {
        hidden_state = WindowState(w[0]);
        return hidden_state.find("SKIP_TASKBAR") != std::string::npos;
      }, 30s, 20ms);
      native_->setDockIconVisible(true);
      native_->activateApp();
      (void)testsupport::WaitUntil([&] {
        shown_state = WindowState(w[0]);
        return shown_state.find("SKIP_TASKBAR") == std::string::npos;
      }, 30s, 20ms);
      Answer("Hints", {{"key", "Return"}}, [&] { return done.load(); });
    });
    (void)native_->nativeMessage("info", "Hints", "taskbar", "好", "", "好", "");
    done = true;
  });
  EXPECT_THAT(hidden_state, HasSubstr("_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_THAT(hidden_state, HasSubstr("_NET_WM_STATE_SKIP_PAGER"));
  EXPECT_THAT(shown_state, Not(HasSubstr("SKIP_TASKBAR")));
  EXPECT_THAT(shown_state, Not(HasSubstr("SKIP_PAGER")));
}

// The whole road of a page's call: the bridge handler on a request thread,
// the native layer's dialog on the main thread, the answer back as JSON;
// and the framework's own dialog where the native one is not available.
TEST_F(NativeGuiTest, BridgeCallsReachTheDialogs) {
  Result<std::unique_ptr<gui::Application>> app = gui::Application::New({.name = "Tavik"});
  ASSERT_TRUE(app.has_value());
  GuiFramework framework(**app);
  App shell;
  shell.native = native_.get();
  shell.app = &framework;
  http::Handler handler = NewBridgeHandler(shell, [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(502); });
  fakes::RecordingNative unavailable;
  unavailable.message_answer = std::nullopt;
  App fallback;
  fallback.native = &unavailable;
  fallback.app = &framework;
  http::Handler fallback_handler =
      NewBridgeHandler(fallback, [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(502); });
  std::string native_answer, framework_answer;
  std::jthread t([&] {
    auto call = [](http::Handler& h, const std::string& title) {
      http::Headers headers;
      headers.Set("X-JSON-Body", http::QueryEscape(R"({"title":")" + title + R"(","okLabel":"继续"})"));
      auto r = fakes::MakeRequest("POST", "/desktop/bridge/Confirm", "", headers);
      fakes::Recorder w;
      std::atomic<bool> done = false;
      std::jthread driver([&] { Answer(title, {{"key", "Return"}}, [&] { return done.load(); }); });
      h(w, *r);
      done = true;
      return std::to_string(w.status()) + " " + w.body;
    };
    native_answer = call(handler, "BridgeNative");
    framework_answer = call(fallback_handler, "BridgeFramework");
    (*app)->Quit();
  });
  (*app)->Run();
  t.join();
  EXPECT_EQ(native_answer, "200 true\n");
  EXPECT_EQ(framework_answer, "200 true\n");
}

}  // namespace
}  // namespace tavik::desktop
