#include "server/search/searches.h"

#include <utility>

#include "server/core/folder_resolution.h"

namespace tavik::server {

Searches::Searches(LiveSettings& settings, FolderRegistry& folders, EngineCache& engines, LogSink log,
                   Clock& clock)
    : settings_(settings),
      folders_(folders),
      engines_(engines),
      log_(log ? std::move(log) : LogSink([](std::string_view) {})),
      clock_(clock) {}

Searches::~Searches() = default;

Result<std::vector<FolderSource>> Searches::ResolveSources(const std::vector<std::string>& folders) {
  if (!folders.empty()) return ResolveFolders(folders_, folders);
  std::vector<std::string> registered = folders_.Folders();
  if (registered.empty()) return std::vector<FolderSource>{};
  // Every folder, not one named: a folder whose disk is unplugged leaves
  // the others searchable.
  return ResolveFolders(folders_, registered, /*skip_missing=*/true);
}

}  // namespace tavik::server
