// Fakes for the desktop shell's tests: a native layer and a framework
// application that record what they were asked and answer as scripted,
// a response recorder, and in-process requests.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/native.h"
#include "desktop/shell.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/testing/recorder.h"
#include "platform/http/testing/request.h"

namespace tavik::desktop::fakes {

// A native layer whose overrides append one line to `calls` and then hand back the matching
// scripted answer. Dialogs, dock changes and activation share that one list, so a test can check
// the order between them as well as the arguments. Fields are joined with "|" and not escaped, so
// a title that holds "|" can't be told from two fields.
class RecordingNative final : public NativeLayer {
 public:
  // Each dialog kind answers this; nothing means "not available".
  std::optional<std::string> message_answer = "";
  std::optional<std::string> dir_answer = "";
  std::optional<std::string> save_answer = "";
  bool throw_in_message = false;
  std::vector<std::string> calls;

  std::optional<std::string> nativeMessage(const std::string& style, const std::string& title,
                                           const std::string& message, const std::string& b1, const std::string& b2,
                                           const std::string& def, const std::string& cancel) override {
    calls.push_back("message " + style + "|" + title + "|" + message + "|" + b1 + "|" + b2 + "|" + def + "|" + cancel);
    // The call is recorded before the throw, so a test still finds it in `calls` after the
    // exception. The flag affects message dialogs alone; the folder and save dialogs ignore it.
    if (throw_in_message) throw std::runtime_error("boom");
    return message_answer;
  }
  std::optional<std::string> nativeOpenDir(const std::string& title, bool create) override {
    calls.push_back("opendir " + title + "|" + (create ? "create" : "nocreate"));
    return dir_answer;
  }
  std::optional<std::string> nativeSave(const std::string& title, const std::string& name) override {
    calls.push_back("save " + title + "|" + name);
    return save_answer;
  }
  void setDockIconVisible(bool visible) override { calls.push_back(visible ? "dock on" : "dock off"); }
  void activateApp() override { calls.push_back("activate"); }
};

// A framework application that succeeds in every call: OpenURL records and returns success, and
// Dialog returns `dialog_answer` without checking that it is one of the buttons offered.
class FakeFramework final : public Framework {
 public:
  explicit FakeFramework(const gui::LoginItems* items) : items_(items) {}
  std::vector<std::string> calls;
  std::string dialog_answer;

  Result<void> OpenURL(const std::string& url) override {
    calls.push_back("open " + url);
    return {};
  }
  Result<std::string> Dialog(const std::string& style, const std::string& title, const std::string& message,
                             const std::vector<std::string>& buttons, const std::string& def,
                             const std::string& cancel) override {
    std::string b;
    // Every button is followed by a comma, the last one too: buttons "OK" and "Cancel" are
    // recorded as "OK,Cancel,", and an empty list leaves nothing between the bars.
    for (const std::string& s : buttons) b += s + ",";
    calls.push_back("dialog " + style + "|" + title + "|" + message + "|" + b + "|" + def + "|" + cancel);
    return dialog_answer;
  }
  const gui::LoginItems* LoginItems() const override { return items_; }

 private:
  // Borrowed from the test and handed out unchanged by LoginItems, so it must outlive this object.
  const gui::LoginItems* items_;
};

using http::testing::Recorder;

// An in-process request as the window's scheme handler makes one.
inline std::unique_ptr<http::Request> MakeRequest(std::string method, std::string target, std::string body,
                                                  http::Headers headers = {}) {
  return http::testing::MakeRequest(
      {.method = std::move(method), .target = std::move(target), .body = std::move(body), .headers = std::move(headers)});
}

}  // namespace tavik::desktop::fakes
