/*
 * Gives the app the admin panel's HTTP handler from adminui.
 */
#include "adminui/panel.h"
#include "app/service.h"

namespace tavik::app {

Result<http::Handler> PanelHandler() { return adminui::Handler(); }

}  // namespace tavik::app
