// The plugin-wide settings of the ad creative sync, fixed for the life of
// the process, and how they are derived from the service settings and the
// [adsync] section of daemon.toml.
//
//   Globals g = GlobalsFrom(settings, &daemon.AdSync);
//   if (g.Disabled) ...
//
// For the interval and the look-back days the file beats the environment;
// for the Google video mode the environment beats the file (the settings
// record already holds the environment's value when one was set).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/duration.h"
#include "daemoncfg/sections.h"

namespace tavik::config {
struct Config;
}

namespace tavik::adsync {

inline constexpr std::string_view kDisabledText = "广告素材同步已禁用（TAVIK_ADSYNC_DISABLED=1）";

struct Globals {
  bool Disabled = false;                         // TAVIK_ADSYNC_DISABLED=1: no scheduler, every run refused
  Duration Interval = std::chrono::hours(12);    // between two scheduled ticks
  int64_t Lookback = 90;                         // days of metrics of an account's first read, today included
  std::string GoogleVideo;                       // "reference" or "ytdlp"; anything else acts as "reference"
  std::string YtdlpPath;                         // empty: the downloader looks for yt-dlp
  int64_t MaxFileMB = 4096;                      // largest creative the downloader accepts
  bool operator==(const Globals&) const = default;
};

// Defaults, then the settings (already overlaid with the file where the
// environment left a key unset), then the section's own interval,
// look-back, yt-dlp path and size limit. Durations parse as Go's (no days:
// "1d" is ignored); zero and negative values are ignored. `section` may be
// null.
[[nodiscard]] Globals GlobalsFrom(const config::Config& settings, const daemoncfg::AdSyncConfig* section);

}  // namespace tavik::adsync
