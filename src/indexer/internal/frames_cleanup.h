// Removing the grid directories (<folder>/.tavik/frames/<name>) that no
// catalogue row refers to any more, confined to the frames directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"

namespace tavik::indexer::internal {

// The grid directory's name in a grid image reference "frames/<name>/<file>",
// or "" for any other form.
[[nodiscard]] std::string frameDirectory(std::string_view grid_image);

// Removes the grid directories of `video_id` and of the older numeric names
// the given shots used, unless a video of that id or a shot's grid image
// still refers to them. Everything is removed through a handle on the
// frames directory, never by a path joined from stored text, so no link or
// ".." can lead out of it; a frames directory that is a file or a link is
// refused: "帧目录不是普通目录: %s".
[[nodiscard]] Result<void> cleanupContentFrames(db::DB& catalogue, std::string_view folder,
                                                const std::string& video_id,
                                                const std::vector<db::Shot>& old_shots);

// Removes the entry `name` of the directory open as `dir_fd`, with all it
// holds when it is a directory; links are removed, never followed. A
// missing entry is no failure.
[[nodiscard]] Result<void> removeTreeAt(int dir_fd, const std::string& name);

}  // namespace tavik::indexer::internal
