// The metrics page and the profiling pages as HTTP handlers.
//
//   router.Handle("GET /api/metrics", adminOnly(obs::MetricsHandler(obs::defaultRegistry())));
//   obs::MountPprof(router, "/api/debug/pprof", adminOnly);
//
// What each profiling page serves is listed in obs/pages.h.
#pragma once

#include <string_view>

#include "obs/metrics.h"
#include "platform/http/response.h"
#include "platform/http/router.h"

namespace tavik::obs {

// Serves the registry's text with status 200 and "Content-Type:
// text/plain; version=0.0.4; charset=utf-8", whatever the method or body.
// `registry` must outlive the handler.
http::Handler MetricsHandler(const Registry& registry);

// Registers the profiling pages on `router` for every method: the base
// (`prefix` without one trailing "/", then "/"), which also answers every
// path below it that no other route names, then cmdline, profile, symbol,
// trace and the named profiles, each as `wrapper` applied to the page's
// handler. Long pages (profile, trace) end early when the client goes away
// or the server shuts down.
void MountPprof(http::Router& router, std::string_view prefix, const http::Middleware& wrapper);

}  // namespace tavik::obs
