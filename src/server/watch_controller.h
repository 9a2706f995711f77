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
};

}  // namespace tavik::server
