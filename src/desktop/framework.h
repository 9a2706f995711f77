// The framework application of the GUI layer as the bridge uses it.
#pragma once

#include <optional>

#include "desktop/shell.h"
#include "platform/gui/gui.h"
#include "platform/gui/login_items.h"

namespace tavik::desktop {

class GuiFramework final : public Framework {
 public:
  // `app` must outlive this. The login items are the user's XDG autostart
  // entries; none when the user's folders are unknown.
  explicit GuiFramework(gui::Application& app);

  Result<void> OpenURL(const std::string& url) override;
  // Runs the GUI layer's message dialog on the main thread and waits.
  Result<std::string> Dialog(const std::string& style, const std::string& title, const std::string& message,
                             const std::vector<std::string>& buttons, const std::string& default_button,
                             const std::string& cancel_button) override;
  const gui::LoginItems* LoginItems() const override { return items_ ? &*items_ : nullptr; }

 private:
  gui::Application& app_;
  std::optional<gui::LoginItems> items_;
};

}  // namespace tavik::desktop
