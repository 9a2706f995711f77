// The process's metrics, kept in memory and written out in the Prometheus
// text exposition format 0.0.4.
//
//   obs::indexFilesTotal()->Inc({"status", "done"});
//   auto start = std::chrono::steady_clock::now();
//   ...
//   obs::indexStageSeconds()->Since(start, {"stage", "probe"});
//   obs::defaultRegistry().GaugeFunc("tavik_task_queue_depth", "索引任务队列中等待的任务数",
//                                    [&q] { return double(q.Depth()); });
//
// Labels are a flat list of texts: key, value, key, value, ...; a lone last
// text is ignored. The same labels in another order select the same series.
// Label values that are not valid UTF-8 are repaired (U+FFFD), because the
// text format requires UTF-8. Label keys and metric names are written as
// given: they come from code, not from outside.
//
// Everything here is thread-safe. Counters and histograms are owned by their
// registry and live as long as it does; the process registry is never
// destroyed, so its pointers stay valid for the life of the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::obs {

using Labels = std::initializer_list<std::string_view>;

namespace internal {

// One series of a histogram. Counts are per bucket, not cumulative: one per
// bound, then one for values above the last bound.
struct histSeries {
  std::vector<uint64_t> counts;
  double sum = 0;
  uint64_t n = 0;
};

struct gauge {
  std::string help;
  std::function<double()> fn;
};

}  // namespace internal

class Counter {
 public:
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  // Adds `delta` to the series of `labels`, creating it at zero first.
  void Add(int64_t delta, Labels labels = {}) { Add(delta, std::span(labels.begin(), labels.size())); }
  void Add(int64_t delta, std::span<const std::string_view> labels);
  void Inc(Labels labels = {}) { Add(1, labels); }
  // 0 for a series that does not exist yet.
  int64_t Value(Labels labels = {}) const { return Value(std::span(labels.begin(), labels.size())); }
  int64_t Value(std::span<const std::string_view> labels) const;

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }

 private:
  friend class Registry;
  Counter(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

  const std::string name_;
  const std::string help_;
  // Guards the map only; the cells are atomic, stable (map nodes never move
  // or go away) and added to outside the lock.
  mutable std::mutex mu_;
  std::map<std::string, std::atomic<int64_t>, std::less<>> vals_;
};

class Histogram {
 public:
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // Counts `value` in the first bucket whose bound is not below it (a value
  // on a bound counts in that bound's bucket).
  void Observe(double value, Labels labels = {}) { Observe(value, std::span(labels.begin(), labels.size())); }
  void Observe(double value, std::span<const std::string_view> labels);
  // Observes the seconds since `start`.
  void Since(std::chrono::steady_clock::time_point start, Labels labels = {});
  // Observations of the series; 0 for one that does not exist yet.
  uint64_t Count(Labels labels = {}) const { return Count(std::span(labels.begin(), labels.size())); }
  uint64_t Count(std::span<const std::string_view> labels) const;

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<double>& buckets() const { return buckets_; }

 private:
  friend class Registry;
  Histogram(std::string name, std::string help, std::vector<double> buckets)
      : name_(std::move(name)), help_(std::move(help)), buckets_(std::move(buckets)) {}

  const std::string name_;
  const std::string help_;
  const std::vector<double> buckets_;  // ascending upper bounds, as given
  mutable std::mutex mu_;               // guards series_ and everything in it
  std::map<std::string, internal::histSeries, std::less<>> series_;
};

// 0.01 to 3600 seconds, 15 bounds.
const std::vector<double>& DefaultBuckets();

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The counter of that name, made on first use; later help texts are
  // ignored.
  obs::Counter* Counter(std::string_view name, std::string_view help);
  // Registers a gauge read by calling `fn` at every write-out, replacing any
  // earlier gauge of that name. `fn` is called with no lock of the registry
  // held and may take locks of its own; it must not throw.
  void GaugeFunc(std::string_view name, std::string_view help, std::function<double()> fn);
  // The histogram of that name, made on first use with `bounds` (empty: the
  // default buckets), which must ascend; later help texts and bounds are
  // ignored.
  obs::Histogram* Histogram(std::string_view name, std::string_view help, std::vector<double> bounds = {});

  // Appends the whole registry in the text format: counters, then gauges,
  // then histograms, each kind by name and each series by its label text.
  // Never holds more than one lock at a time.
  void WriteText(std::string& out) const;
  std::string Text() const {
    std::string out;
    WriteText(out);
    return out;
  }

 private:
  mutable std::mutex mu_;  // guards the three maps (not what they point to)
  std::map<std::string, std::unique_ptr<obs::Counter>, std::less<>> counters_;
  std::map<std::string, std::shared_ptr<const internal::gauge>, std::less<>> gauges_;
  std::map<std::string, std::unique_ptr<obs::Histogram>, std::less<>> histograms_;
};

[[nodiscard]] std::unique_ptr<Registry> NewRegistry();

// The process registry, made on first use with the three metrics below
// already in it; never destroyed.
Registry& defaultRegistry();
// "tavik_index_files_total", label status: done, skipped, failed.
obs::Counter* indexFilesTotal();
// "tavik_external_failures_total", label dep: asr, ffmpeg, vlm, embed, clip, audio_embed.
obs::Counter* externalFailuresTotal();
// "tavik_index_stage_seconds" (default buckets), label stage: hash, probe,
// transcribe, shots, vlm, embed, clip, audio.
obs::Histogram* indexStageSeconds();

}  // namespace tavik::obs
