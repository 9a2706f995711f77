// The shell's native layer: activation, the taskbar (Dock) presence and
// three modal dialogs, behind an interface so that the bridge can run
// against a recording fake. Each answer is nothing when the platform
// offers no such native dialog (here: no display).
//
//   std::optional<std::string> label = platformAlert(native, "标题", "内容");
//
// Thread-safe: the calls run on the main thread and block their caller
// until the user answered; never call them from a thread the main thread
// waits for.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tavik::desktop {

class NativeLayer {
 public:
  virtual ~NativeLayer() = default;
  // The pressed button's label, "" when closed otherwise. The last three
  // are passed on as absent when empty.
  virtual std::optional<std::string> nativeMessage(const std::string& style, const std::string& title,
                                                   const std::string& message, const std::string& button1,
                                                   const std::string& button2, const std::string& default_label,
                                                   const std::string& cancel_label) = 0;
  // The chosen folder, "" when cancelled.
  virtual std::optional<std::string> nativeOpenDir(const std::string& title, bool can_create_folders) = 0;
  // The chosen file, "" when cancelled; the dialog writes nothing.
  virtual std::optional<std::string> nativeSave(const std::string& title, const std::string& suggested_name) = 0;
  virtual void setDockIconVisible(bool visible) = 0;
  virtual void activateApp() = 0;
};

// The layer over the GUI module's C entry points; every answer is nothing
// when the module cannot be loaded.
std::unique_ptr<NativeLayer> NewNativeLayer();

// An information alert with the one button "好": the pressed label.
std::optional<std::string> platformAlert(NativeLayer& native, const std::string& title, const std::string& message);
// A warning alert with "取消" and the OK label (the default): whether the
// pressed label is the OK label.
std::optional<bool> platformConfirm(NativeLayer& native, const std::string& title, const std::string& message,
                                    const std::string& ok_label);

}  // namespace tavik::desktop
