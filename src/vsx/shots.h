// Shot spans from scene cuts: the spans the source-file generator describes
// one by one, long enough to describe and short enough for three stills.
//
//   std::vector<vsx::Span> spans = vsx::BuildShots(cuts, segments, probe.Duration);
//
// Pure function; safe to call from any thread.
#pragma once

#include <span>
#include <vector>

#include "db/segments.h"

namespace tavik::vsx {

struct Span {
  double Start = 0;  // seconds from the start of the video
  double End = 0;    // Start < End

  bool operator==(const Span&) const = default;
};

// A cut this close after the start of a speech segment (and not within
// kSnapMargin of either end) moves to that start, so no shot opens a second
// into an utterance.
inline constexpr double kSnapMargin = 0.05;
inline constexpr double kSnapWindow = 1.0;
// Shorter spans fold into their neighbours; longer ones are cut into equal
// parts of at most this length.
inline constexpr double kMinShot = 1.5;
inline constexpr double kMaxShot = 20.0;

// Spans in time order covering [0, duration] without gaps or overlaps, from
// scene-change times in any order (those outside (0, duration) ignored) and
// the transcript's segments in catalogue order (only Start and End read).
// Empty when duration is not a finite number above 0.
[[nodiscard]] std::vector<Span> BuildShots(std::span<const double> cuts,
                                           std::span<const db::Segment> segments, double duration);

}  // namespace tavik::vsx
