// The contents of the metrics page and of the profiling pages, independent
// of any HTTP layer: each gives a status, a content type, extra headers and
// a body.
//
// Profiling pages (relative to their base, e.g. "/api/debug/pprof/"):
//   ""             index of the pages (HTML)
//   "cmdline"      the command line, arguments separated by NUL bytes
//   "profile"      a CPU profile of the whole process for ?seconds=N (30 when
//                  absent or not a positive integer), recorded with
//                  gperftools' profiler, in its pprof format
//   "symbol"       "num_symbols: 1", then "0x<addr> <name>" for each of the
//                  "+"-separated addresses that the dynamic symbol tables
//                  name
//   "trace"        each thread's states sampled every 10 ms for ?seconds=N
//                  (1 when absent or not a positive number), with its CPU time
//   "allocs"       the C allocator's statistics (mallinfo2, malloc_info)
//   "block"        each thread's kernel wait channel and run-queue waiting
//   "threads"      every thread with its name, state and CPU time
//   "heap"         the process's memory from /proc/self/status and smaps_rollup
//   "mutex"        threads waiting on a futex (locks, condition variables),
//                  with their voluntary context switches
//   "threadcreate" the threads alive, in order of creation, with start times
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "obs/metrics.h"

namespace tavik::obs {

struct Page {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::string body;
};

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The registry's text, status 200, whatever the request.
Page MetricsPage(const Registry& registry);

namespace pprof {

// The named runtime profiles, in the order they are mounted.
inline constexpr std::string_view kNamedProfiles[] = {"allocs", "block", "threads", "heap", "mutex", "threadcreate"};

// "prefix" without one trailing "/", then "/".
std::string Base(std::string_view prefix);
// Every route pattern under `prefix`: the base (which also answers every
// path below it that no other route names), then cmdline, profile, symbol,
// trace, then the named profiles.
std::vector<std::string> Routes(std::string_view prefix);

Page Index();
Page Cmdline();
// Blocks for the requested time or until `stop`, then gives what was
// recorded. 500 while another CPU profile runs.
Page Profile(std::string_view seconds, std::stop_token stop);
// `addresses`: the POST body, or the raw query of a GET.
Page Symbol(std::string_view addresses);
// Blocks like Profile.
Page Trace(std::string_view seconds, std::stop_token stop);
// One of kNamedProfiles; 404 "Unknown profile" for any other name.
Page Named(std::string_view name);

}  // namespace pprof
}  // namespace tavik::obs
