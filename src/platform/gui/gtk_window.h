// Inside the GUI module: the web-view window on WebKitGTK and what the
// standard menus do to it. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/gui/backend.h"

namespace tavik::gui::internal {

// The accelerators of every menu; attached to every window.
GtkAccelGroup* SharedAccelGroup();

// `bar_widget` gives the GtkMenuBar of a menu made by NewMenuBar.
std::unique_ptr<WindowImpl> NewGtkWindow(Backend* backend, WindowSpec spec, const std::string& first_uri,
                                         std::function<GtkWidget*(MenuImpl&)> bar_widget);

// The standard menus' actions, on the window that has the focus.
void RunEditingCommand(const std::string& command);
void MinimiseActiveWindow();
void CloseActiveWindow();

}  // namespace tavik::gui::internal
