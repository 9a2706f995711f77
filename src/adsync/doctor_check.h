// The ad-sync rows of the environment check: a summary of the settings in
// force, yt-dlp when Google videos are fetched with it, whether each used
// platform's API host takes a TCP connection on port 443, and whether each
// account has what its platform needs.
//
//   for (const doctor::Status& row : check(settings, &daemon.AdSync)) ...
//
// Nothing fails: every problem is a row that is not OK.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "daemoncfg/sections.h"
#include "doctor/status.h"

namespace tavik::config {
struct Config;
}

namespace tavik::adsync {

inline constexpr uint16_t kHTTPSPort = 443;
// Shared by every connection attempt of one check, name resolution included.
inline constexpr auto kDoctorDialBudget = std::chrono::seconds(5);

// What tests change: the port dialled and the shared budget.
struct doctorDial {
  uint16_t port = kHTTPSPort;
  Duration budget = kDoctorDialBudget;
};

// The rows in order; `section` may be null.
[[nodiscard]] std::vector<doctor::Status> check(const config::Config& cfg, const daemoncfg::AdSyncConfig* section,
                                                const doctorDial& dial = {});

// Opens a TCP connection to the endpoint's host (after the first "://", up
// to the next "/") on `port` and closes it at once; no TLS, no request.
// Name resolution and connecting both end when `ctx` does. Errors read as
// Go's dialer's: "dial tcp 127.0.0.1:443: connect: connection refused",
// "dial tcp 192.0.2.1:443: i/o timeout", "dial tcp: lookup x.invalid: no such host".
[[nodiscard]] Result<void> dialHTTPS(const Context& ctx, std::string_view endpoint, uint16_t port = kHTTPSPort);

}  // namespace tavik::adsync
