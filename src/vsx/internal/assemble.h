// The pieces of source-file generation that involve no model and no ffmpeg:
// the lines the text model reads, and the assembly of the document from the
// described shots, the outline and the analysis. Not for other components.
//
// Pure functions; safe on any thread.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/segments.h"
#include "db/video.h"
#include "vsx/doc.h"
#include "vsx/internal/prompts.h"
#include "vsx/shots.h"

namespace tavik::vsx::internal {

// Hundredths of a second: truncate(100x + 0.5) / 100.
[[nodiscard]] double round2(double x);

// One shot after its description: the span it covers, the shot as far as
// the stills and the vision model fill it (id, times, anchors, camera, text
// overlay), and what the model said.
struct DescribedShot {
  Span span{};
  Shot shot{};
  shotVision vision{};
};

// The vision record's description, else its subject and action (trimmed,
// the blank ones left out) joined by "，".
[[nodiscard]] std::string briefOf(const shotVision& v);

// {"id":"sh001","subject":...}: the id and the vision members that are not
// blank, in the order of the prompt's template, values as given.
[[nodiscard]] std::string shotSummaryLine(std::string_view shot_id, const shotVision& v);

// "%.2f-%.2f %s" per segment, blank ones included: a line's position is the
// index speaker_map answers by.
[[nodiscard]] std::vector<std::string> dialogueLines(std::span<const db::Segment> segments);

// Go's time.RFC3339 in local time ("2026-03-01T14:05:09+08:00", "Z" at UTC).
[[nodiscard]] std::string FormatRFC3339Local(std::chrono::system_clock::time_point t);

// The document: work data and assets from the outline (its ids sanitised
// and made unique), the shots with their actions and the dialogue assigned
// by midpoint, grouped into the outline's scenes with a last scene for the
// shots none took. `shots` is not empty.
[[nodiscard]] Doc assembleDoc(const db::Video& video, std::vector<DescribedShot> shots,
                              std::span<const db::Segment> segments, const Outline& outline,
                              std::optional<Analysis> analysis, std::string described_at);

}  // namespace tavik::vsx::internal
