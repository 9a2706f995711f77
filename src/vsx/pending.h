// Which videos of a folder still need a source file.
//
//   auto todo = vsx::PendingVideos(*catalogue, std::chrono::minutes(30));
//   for (const db::Video& v : *todo) ... DescribeVideo ... SaveFile ...
//
// Reads the catalogue only. Thread-safe as far as the catalogue is.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "db/db.h"

namespace tavik::vsx {

// The fully indexed videos ("done") whose source-file state is missing or
// neither "done" nor a "failed" attempt still cooling down (only with a
// cooldown above 0), by video id. The catalogue's errors come back as they
// are.
[[nodiscard]] Result<std::vector<db::Video>> PendingVideos(const db::DB& catalogue,
                                                           Duration cooldown);
// As it would answer at `now`: for callers that keep time by a clock of
// their own (the service's task runner).
[[nodiscard]] Result<std::vector<db::Video>> PendingVideos(const db::DB& catalogue,
                                                           Duration cooldown,
                                                           std::chrono::system_clock::time_point now);

namespace internal {

// PendingVideos as it would answer at `now`.
[[nodiscard]] Result<std::vector<db::Video>> PendingVideosAt(
    const db::DB& catalogue, Duration cooldown, std::chrono::system_clock::time_point now);

// Whether `updated_at`, a local "YYYY-MM-DD HH:MM:SS", lies less than
// `cooldown` before `now`. A text that does not read as such a time never
// cools down.
[[nodiscard]] bool inRetryCooldown(std::string_view updated_at,
                                   std::chrono::system_clock::time_point now, Duration cooldown);

}  // namespace internal
}  // namespace tavik::vsx
