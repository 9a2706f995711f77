/*
 * Records a CPU profile of the whole process with gperftools and returns it as a downloadable
 * page. Profile takes a process-wide lock, lets the profiler write to a temporary file for the
 * requested time or until the stop token fires, then reads that file into the page. Failures
 * become plain-text pages with status 500.
 */
#include <gperftools/profiler.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "base/environment.h"
#include "base/file.h"
#include "base/temp_dir.h"
#include "obs/internal/seconds.h"
#include "obs/pages.h"

namespace tavik::obs::pprof {

namespace {

Page Failure(std::string message) {
  return Page{500, "text/plain; charset=utf-8", {{"X-Content-Type-Options", "nosniff"}}, std::move(message) + "\n"};
}

// The profiler is process-wide: one recording at a time.
std::mutex& ProfileMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

}  // namespace

Page Profile(std::string_view seconds, std::stop_token stop) {
  const auto span = internal::ProfileSeconds(seconds);
  // A second request is turned away at once instead of waiting out the first recording.
  std::unique_lock running(ProfileMutex(), std::try_to_lock);
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  // state.enabled also catches a profiler started elsewhere in the process, which this mutex knows
  // nothing about.
  if (!running.owns_lock() || state.enabled) {
    return Failure("Could not enable CPU profiling: cpu profiling already in use");
  }
  // A private directory for the profiler's output file, removed with it.
  Result<TempDir> dir = TempDir::Make(SystemTempDir(), "tavik-cpuprofile-");
  if (!dir) return Failure("Could not enable CPU profiling: no temporary directory");
  const std::string file = dir->path() + "/cpu.prof";
  if (!ProfilerStart(file.c_str())) return Failure("Could not enable CPU profiling: the profiler did not start");

  std::mutex mu;
  std::condition_variable_any cv;
  {
    std::unique_lock lock(mu);
    // Nothing notifies `cv` and the predicate stays false, so only the elapsed span or the stop
    // token ends the wait.
    cv.wait_for(lock, stop, span, [] { return false; });
  }
  ProfilerStop();  // flushes the samples and the memory map into the file

  auto data = ReadFile(file);
  if (!data) return Failure("Could not read the CPU profile: " + data.error().message());
  return Page{200,
              "application/octet-stream",
              {{"X-Content-Type-Options", "nosniff"}, {"Content-Disposition", "attachment; filename=\"profile\""}},
              std::move(*data)};
}

}  // namespace tavik::obs::pprof
