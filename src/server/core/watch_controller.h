// WatchController: the folder watcher as the service sees it. The command
// line hands the service its watcher behind this interface, so the service
// asks for watches without depending on how they are kept.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tavik::server {

// Thread-safe: called from any request or task thread.
class WatchController {
 public:
  virtual ~WatchController() = default;
  // Starts watching the folder's tree; a folder already watched is accepted
  // as it is.
  [[nodiscard]] virtual Result<void> AddFolder(std::string_view path) = 0;
  // Stops watching the folder and everything below it.
  [[nodiscard]] virtual Result<void> RemoveFolder(std::string_view path) = 0;
  // Looks again at a watched folder whose catalogue changed: when another
  // directory now stands at its path (restored, its disk mounted again),
  // the old one's watches go and the new one is watched. A watcher that
  // cannot tell does nothing.
  [[nodiscard]] virtual Result<void> RefreshFolder(std::string_view) { return {}; }
};

}  // namespace tavik::server
