// SetupAPI: the first-run wizard's routes: which outside tools are present
// (GET /api/setup/status), their one-click installation (POST
// /api/setup/install-tool) and the record that set-up is done (POST
// /api/setup/complete).
//
// Borrows the live settings (their setup saver and edit lock), the folder
// registry, the admin site's set-up flag and its tool-fetcher slot, all of
// which must outlive the routes; the slot is read at each installation, so a test
// may fill it after the routes are mounted (null: the publishers' pages).
// An installation holds the settings' edit lock throughout. Thread-safe.
#pragma once

#include <atomic>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/core/folder_registry.h"
#include "server/core/live_settings.h"

namespace tavik::doctor {
class Fetcher;
}

namespace tavik::server {

struct SetupParts {
  LiveSettings& settings;
  const FolderRegistry& folders;
  std::atomic<bool>& done;
  const doctor::Fetcher* const& fetcher;
};

class SetupAPI {
 public:
  explicit SetupAPI(SetupParts parts) : p_(parts) {}

  void Status(http::ResponseWriter& w, http::Request& r);
  void Complete(http::ResponseWriter& w, http::Request& r);
  void InstallTool(http::ResponseWriter& w, http::Request& r);

 private:
  const SetupParts p_;
};

}  // namespace tavik::server
