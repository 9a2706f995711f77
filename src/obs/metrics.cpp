/*
 * Counts events and durations per label set and writes them out as metrics text. A caller gets a
 * Counter or Histogram from a Registry by name and records into it; the rendered label text is the
 * key of the series, so the same labels in another order of distinct keys reach the same series.
 * The registry's lock guards its name maps, and each metric has a lock of its own for its series.
 * WriteText copies the lists under the first lock, releases it, and then locks one metric at a
 * time. A process-wide registry with three ready metrics sits at the end.
 */
#include "obs/metrics.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "obs/internal/labels.h"

namespace tavik::obs {

namespace {

// The series key is built before any lock is taken, in a buffer each thread
// reuses, so a lookup of an existing series allocates nothing.
std::string& KeyBuffer() {
  // One buffer serves the whole thread, so a key is good only until the next metric call on that
  // thread renders its own.
  thread_local std::string key;
  return key;
}

// The text format wants backslash and newline escaped in help texts.
void AppendHelp(std::string& out, std::string_view help) {
  for (const char c : help) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
}

void AppendHeader(std::string& out, const std::string& name, std::string_view help, std::string_view type) {
  out += "# HELP ";
  out += name;
  out.push_back(' ');
  AppendHelp(out, help);
  out += "\n# TYPE ";
  out += name;
  out.push_back(' ');
  out += type;
  out.push_back('\n');
}

}  // namespace

const std::vector<double>& DefaultBuckets() {
  static const auto* buckets = new std::vector<double>{0.01, 0.05, 0.1, 0.5, 1,   2.5,  5,   10,
                                                       30,   60,   120, 300, 600, 1800, 3600};
  return *buckets;
}

void Counter::Add(int64_t delta, std::span<const std::string_view> labels) {
  std::string& key = KeyBuffer();
  internal::renderLabels(key, labels);
  std::atomic<int64_t>* cell;
  {
    std::lock_guard lock(mu_);
    auto it = vals_.find(key);
    if (it == vals_.end()) it = vals_.try_emplace(key).first;
    cell = &it->second;
  }
  // The add runs after the lock is released, so it has to be atomic, and the map must keep each
  // cell at its address while other series are added.
  cell->fetch_add(delta, std::memory_order_relaxed);
}

int64_t Counter::Value(std::span<const std::string_view> labels) const {
  std::string& key = KeyBuffer();
  internal::renderLabels(key, labels);
  std::lock_guard lock(mu_);
  auto it = vals_.find(key);
  // Reading an unknown series gives 0 and does not create it.
  return it == vals_.end() ? 0 : it->second.load(std::memory_order_relaxed);
}

void Histogram::Observe(double value, std::span<const std::string_view> labels) {
  std::string& key = KeyBuffer();
  internal::renderLabels(key, labels);
  // The lowest i with value <= bound i, written so that NaN, which is <= no
  // bound, lands above the last one.
  const size_t i = static_cast<size_t>(
      std::partition_point(buckets_.begin(), buckets_.end(), [value](double bound) { return !(value <= bound); }) -
      buckets_.begin());
  std::lock_guard lock(mu_);
  auto it = series_.find(key);
  if (it == series_.end()) {
    it = series_.try_emplace(key).first;
    // One slot more than there are bounds, for values above the last. With bounds 1 and 5, the
    // value 5 goes to slot 1, and 7 or NaN to slot 2.
    it->second.counts.assign(buckets_.size() + 1, 0);
  }
  internal::histSeries& s = it->second;
  ++s.counts[i];
  s.sum += value;
  ++s.n;
}

void Histogram::Since(std::chrono::steady_clock::time_point start, Labels labels) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  constexpr int64_t kSecond = 1'000'000'000;
  // Whole seconds and the rest are converted apart: 2500000000 ns gives 2 + 0.5 = 2.5.
  Observe(static_cast<double>(ns / kSecond) + static_cast<double>(ns % kSecond) / 1e9, labels);
}

uint64_t Histogram::Count(std::span<const std::string_view> labels) const {
  std::string& key = KeyBuffer();
  internal::renderLabels(key, labels);
  std::lock_guard lock(mu_);
  auto it = series_.find(key);
  return it == series_.end() ? 0 : it->second.n;
}

obs::Counter* Registry::Counter(std::string_view name, std::string_view help) {
  std::lock_guard lock(mu_);
  auto it = counters_.find(name);
  if (it == counters_.end()) {
    // Only the first call for a name creates the counter and sets its help; later ones get the
    // same pointer. The unique_ptr keeps that address fixed however the map changes.
    it = counters_.emplace(std::string(name),
                           std::unique_ptr<obs::Counter>(new obs::Counter(std::string(name), std::string(help))))
             .first;
  }
  return it->second.get();
}

void Registry::GaugeFunc(std::string_view name, std::string_view help, std::function<double()> fn) {
  // Unlike a counter, a gauge registered again replaces the old one. Shared ownership lets a
  // WriteText already under way finish with the gauge it copied.
  auto g = std::make_shared<const internal::gauge>(internal::gauge{std::string(help), std::move(fn)});
  std::lock_guard lock(mu_);
  gauges_.insert_or_assign(std::string(name), std::move(g));
}

obs::Histogram* Registry::Histogram(std::string_view name, std::string_view help, std::vector<double> bounds) {
  std::lock_guard lock(mu_);
  auto it = histograms_.find(name);
  if (it == histograms_.end()) {
    // Bounds count only when the name is new. Observe finds the slot by bisection, so they have to
    // be in ascending order.
    if (bounds.empty()) bounds = DefaultBuckets();
    it = histograms_
             .emplace(std::string(name), std::unique_ptr<obs::Histogram>(new obs::Histogram(
                                             std::string(name), std::string(help), std::move(bounds))))
             .first;
  }
  return it->second.get();
}

void Registry::WriteText(std::string& out) const {
  std::vector<const obs::Counter*> counters;
  std::vector<std::pair<std::string, std::shared_ptr<const internal::gauge>>> gauges;
  std::vector<const obs::Histogram*> histograms;
  {
    // The maps are ordered by name, byte by byte.
    std::lock_guard lock(mu_);
    for (const auto& [name, c] : counters_) counters.push_back(c.get());
    gauges.assign(gauges_.begin(), gauges_.end());
    for (const auto& [name, h] : histograms_) histograms.push_back(h.get());
  }

  // The registry lock is free from here on, so a gauge function may itself use the registry
  // without deadlock.
  for (const obs::Counter* c : counters) {
    AppendHeader(out, c->name_, c->help_, "counter");
    std::lock_guard lock(c->mu_);
    for (const auto& [key, cell] : c->vals_) {
      out += c->name_;
      out += key;
      out.push_back(' ');
      // Loaded atomically because Add changes a cell without holding this lock.
      out += std::to_string(cell.load(std::memory_order_relaxed));
      out.push_back('\n');
    }
  }

  for (const auto& [name, g] : gauges) {
    const double v = g->fn ? g->fn() : 0;  // no lock held here
    AppendHeader(out, name, g->help, "gauge");
    out += name;
    out.push_back(' ');
    out += FormatFloat(v);
    out.push_back('\n');
  }

  for (const obs::Histogram* h : histograms) {
    AppendHeader(out, h->name_, h->help_, "histogram");
    std::vector<std::string> les;
    les.reserve(h->buckets_.size());
    for (double b : h->buckets_) les.push_back(FormatFloat(b));
    std::lock_guard lock(h->mu_);
    for (const auto& [key, s] : h->series_) {
      uint64_t running = 0;
      for (size_t i = 0; i < h->buckets_.size(); ++i) {
        // Slots hold separate counts but the output is cumulative: slots 2, 1, 4 are written as 2,
        // 3 and, for +Inf, 7.
        running += s.counts[i];
        out += h->name_;
        out += "_bucket";
        out += internal::withLE(key, les[i]);
        out.push_back(' ');
        out += std::to_string(running);
        out.push_back('\n');
      }
      // The last slot brings running up to s.n, since each Observe raises one slot and n together.
      running += s.counts.back();
      out += h->name_;
      out += "_bucket";
      out += internal::withLE(key, "+Inf");
      out.push_back(' ');
      out += std::to_string(running);
      out.push_back('\n');
      out += h->name_;
      out += "_sum";
      out += key;
      out.push_back(' ');
      out += FormatFloat(s.sum);
      out.push_back('\n');
      out += h->name_;
      out += "_count";
      out += key;
      out.push_back(' ');
      out += std::to_string(s.n);
      out.push_back('\n');
    }
  }
}

std::unique_ptr<Registry> NewRegistry() { return std::make_unique<Registry>(); }

namespace {

struct ProcessMetrics {
  Registry registry;
  obs::Counter* index_files_total;
  obs::Counter* external_failures_total;
  obs::Histogram* index_stage_seconds;
};

ProcessMetrics& Process() {
  // Never destroyed: metrics may be counted while static destructors run.
  static ProcessMetrics* m = [] {
    auto* p = new ProcessMetrics();
    // The pointers are kept so that the accessors below need no lookup by name; the registry owns
    // the metrics and lives as long as they do.
    p->index_files_total = p->registry.Counter("tavik_index_files_total", "索引文件处理结局计数");
    p->external_failures_total =
        p->registry.Counter("tavik_external_failures_total", "外部依赖（ffmpeg/ASR/VLM/向量）失败计数");
    p->index_stage_seconds = p->registry.Histogram("tavik_index_stage_seconds", "索引管线各阶段耗时（秒）", {});
    return p;
  }();
  return *m;
}

}  // namespace

Registry& defaultRegistry() { return Process().registry; }
obs::Counter* indexFilesTotal() { return Process().index_files_total; }
obs::Counter* externalFailuresTotal() { return Process().external_failures_total; }
obs::Histogram* indexStageSeconds() { return Process().index_stage_seconds; }

}  // namespace tavik::obs
