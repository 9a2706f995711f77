#include "adsync/globals.h"

#include "config/settings.h"

namespace tavik::adsync {
namespace {

// A duration text above zero, else nothing: text that does not parse lets
// the next source or the default apply.
std::optional<Duration> Positive(std::string_view text) {
  Result<Duration> d = ParseDuration(text);
  if (!d || *d <= Duration::zero()) return std::nullopt;
  return *d;
}

}  // namespace

Globals GlobalsFrom(const config::Config& settings, const daemoncfg::AdSyncConfig* section) {
  Globals g;
  g.Disabled = settings.AdSyncDisabled;
  g.GoogleVideo = settings.AdSyncGoogleVideo;
  if (auto d = Positive(settings.AdSyncInterval)) g.Interval = *d;
  if (settings.AdSyncLookbackDays > 0) g.Lookback = settings.AdSyncLookbackDays;
  if (section != nullptr) {
    if (auto d = Positive(section->Interval)) g.Interval = *d;
    if (section->LookbackDays > 0) g.Lookback = section->LookbackDays;
    if (!section->YtdlpPath.empty()) g.YtdlpPath = section->YtdlpPath;
    if (section->MaxFileMB > 0) g.MaxFileMB = section->MaxFileMB;
  }
  if (g.GoogleVideo.empty()) g.GoogleVideo = "reference";
  return g;
}

}  // namespace tavik::adsync
