/*
 * Passes the shell's requests to the GUI application, running each one through InvokeSync and
 * bringing its result back to the caller. If the call can't be handed over, the caller gets a "not
 * ready" failure instead.
 */
#include "desktop/framework.h"

namespace tavik::desktop {

GuiFramework::GuiFramework(gui::Application& app) : app_(app) {
  // On failure `items_` stays empty and LoginItems returns null.
  if (Result<gui::LoginItems> items = gui::LoginItems::ForUser("Tavik")) items_ = std::move(*items);
}

Result<void> GuiFramework::OpenURL(const std::string& url) {
  Result<void> opened = Fail("桌面应用未就绪");
  // The lambda writes to a local by reference, which works because InvokeSync returns after it has
  // run.
  if (!app_.InvokeSync([&] { opened = app_.OpenURL(url); })) return Fail("桌面应用未就绪");
  return opened;
}

Result<std::string> GuiFramework::Dialog(const std::string& style, const std::string& title,
                                         const std::string& message, const std::vector<std::string>& buttons,
                                         const std::string& default_button, const std::string& cancel_button) {
  Result<std::string> pressed = Fail("桌面应用实例尚未就绪");
  // "question" is shown as "warning"; other styles pass unchanged.
  const gui::MessageDialog spec{.style = style == "question" ? "warning" : style,
                                .title = title,
                                .message = message,
                                .buttons = buttons,
                                .default_button = default_button,
                                .cancel_button = cancel_button};
  if (!app_.InvokeSync([&] { pressed = gui::ShowMessageDialog(spec); })) return Fail("桌面应用实例尚未就绪");
  return pressed;
}

}  // namespace tavik::desktop
