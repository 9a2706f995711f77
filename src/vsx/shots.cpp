#include "vsx/shots.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tavik::vsx {

namespace {

// The first segment that `cut` falls into shortly after its start moves the
// cut there; else the cut stays.
double Snap(double cut, std::span<const db::Segment> segments) {
  for (const db::Segment& s : segments) {
    if (cut > s.Start + kSnapMargin && cut < s.End - kSnapMargin && cut - s.Start < kSnapWindow) {
      return s.Start;
    }
  }
  return cut;
}

}  // namespace

std::vector<Span> BuildShots(std::span<const double> cuts, std::span<const db::Segment> segments,
                             double duration) {
  // An endless or NaN length has no spans to split it into.
  if (!(duration > 0) || !std::isfinite(duration)) return {};

  std::vector<double> kept;
  for (double c : cuts) {
    if (!(c > 0 && c < duration)) continue;
    c = Snap(c, segments);
    if (!(c > 0 && c < duration)) continue;
    if (std::find(kept.begin(), kept.end(), c) != kept.end()) continue;
    kept.push_back(c);
  }
  std::sort(kept.begin(), kept.end());

  std::vector<Span> raw;
  double start = 0;
  for (double c : kept) {
    raw.push_back({start, c});
    start = c;
  }
  raw.push_back({start, duration});

  // A short span extends the one before it; the first span always opens.
  std::vector<Span> merged;
  for (const Span& s : raw) {
    if (merged.empty() || s.End - s.Start >= kMinShot) {
      merged.push_back(s);
    } else {
      merged.back().End = s.End;
    }
  }
  // A short first span has no span before it: it joins the second instead.
  if (merged.size() > 1 && merged[0].End - merged[0].Start < kMinShot) {
    merged[1].Start = merged[0].Start;
    merged.erase(merged.begin());
  }

  std::vector<Span> out;
  for (const Span& s : merged) {
    const double length = s.End - s.Start;
    if (!(length > kMaxShot)) {
      out.push_back(s);
      continue;
    }
    const int64_t n = static_cast<int64_t>(std::floor(length / kMaxShot)) + 1;
    for (int64_t k = 0; k < n; ++k) {
      // The last part ends exactly where the span did, so rounding in the
      // part arithmetic leaves no gap before the next span.
      const double end = k + 1 == n ? s.End : s.Start + (k + 1) * length / n;
      out.push_back({s.Start + k * length / n, end});
    }
  }
  return out;
}

}  // namespace tavik::vsx
