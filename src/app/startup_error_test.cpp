/*
 * Checks the osascript arguments as plain data, so no dialog program runs for that, and checks the
 * character-device test in notifyStartupError with a real file and a real pseudo-terminal.
 * DialogHook stands in for the GUI layer.
 */
#include "app/startup_error.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/owned_fd.h"
#include "tests/support/programs.h"

namespace tavik::app {
namespace {

using ::testing::ElementsAre;

TEST(StartupErrorTest, OsascriptArgvEscapesQuotesAndBackslashes) {
  EXPECT_THAT(OsascriptArgv("Tavik 桌面版启动失败：\n打开 \"C:\\x\" 失败"),
              ElementsAre("osascript", "-e",
                          "display dialog \"Tavik 桌面版启动失败：\\n打开 \\\"C:\\\\x\\\" 失败\" with title \"Tavik\" "
                          "buttons {\"好\"} default button 1 with icon caution"));
}

// Records dialogs instead of showing them. The installed lambda holds `this`, so the destructor
// takes the hook out before shown_ is destroyed.
class DialogHook {
 public:
  DialogHook() {
    SetStartupDialog([this](const StartupDialog& d) {
      shown_.push_back(d);
      return true;
    });
  }
  ~DialogHook() { SetStartupDialog(nullptr); }
  const std::vector<StartupDialog>& shown() const { return shown_; }

 private:
  std::vector<StartupDialog> shown_;
};

TEST(StartupErrorTest, NothingShownWhenStandardErrorIsAFile) {
  testsupport::TempDir dir;
  // A regular file fails S_ISCHR, so notifyStartupError returns before it looks at the hook.
  OwnedFd fd(::open(dir.Join("stderr.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_GE(fd.get(), 0);
  DialogHook hook;
  notifyStartupError(Error("端口被占用"), fd.get());
  fd.reset();
  EXPECT_TRUE(hook.shown().empty());
}

TEST(StartupErrorTest, ShownOnATerminal) {
  int master_fd = -1, slave_fd = -1;
  // The slave end of a pseudo-terminal is a character device, which lets the test run without a
  // terminal of its own.
  ASSERT_EQ(::openpty(&master_fd, &slave_fd, nullptr, nullptr, nullptr), 0);
  OwnedFd master(master_fd), slave(slave_fd);
  DialogHook hook;
  notifyStartupError(Error("端口被占用"), slave.get());
  slave.reset();
  master.reset();
  ASSERT_EQ(hook.shown().size(), 1u);
  EXPECT_EQ(hook.shown()[0].title, "Tavik");
  EXPECT_EQ(hook.shown()[0].message, "Tavik 桌面版启动失败：\n端口被占用");
  EXPECT_EQ(hook.shown()[0].button, "好");
}

}  // namespace
}  // namespace tavik::app
