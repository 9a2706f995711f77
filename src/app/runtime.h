// Helpers the commands share: the settings of a one-shot command, the daemon
// configuration as it is on disk, the implicit switch-on of the ad-sync
// plugin, and the installation of the offline asset bundle.
//
//   config::Config cfg = loadRuntimeConfig();
//   std::optional<daemoncfg::Config> file = loadDaemonConfig();
//   std::vector<std::string> on = labEnabledIDs(file.value_or(daemoncfg::Config{}));
//   installBundledAssetsSync(logf);            // the index command
//
// Each reads the process environment when it is called.
#pragma once

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "daemoncfg/config.h"
#include "doctor/download.h"

namespace tavik::app {

// config::Load (environment and ".env"), then the daemon configuration at
// ConfigPath laid over it when that file exists and loads, then Normalize.
// A missing or broken daemon configuration is ignored here.
config::Config loadRuntimeConfig();

// The daemon configuration at ConfigPath; nothing when the file does not
// exist or does not load.
std::optional<daemoncfg::Config> loadDaemonConfig();

// The explicitly enabled plugin ids (ResolvePlugins). With both lists empty
// and at least one [adsync] account, "adsync" alone, logged with the count.
std::vector<std::string> labEnabledIDs(const daemoncfg::Config& cfg);

// The offline asset bundle installed on a thread of its own, failures
// logged; the caller keeps the thread, which ends when the installation has.
[[nodiscard]] std::jthread installBundledAssetsAsync();

// The same on the caller's thread, progress and failure through `logf`.
// Never fails its caller.
void installBundledAssetsSync(const doctor::Logf& logf);

}  // namespace tavik::app
