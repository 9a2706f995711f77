/*
 * Exercises label rendering, counters, gauges, histograms and the registry's text write-out. Apart
 * from the default-registry test, each registry test builds a registry of its own, so its counts
 * start at zero and whole outputs can be compared. Values go in through the pointers the registry
 * hands out and come back through Value, Count or the written text; some outputs also go to
 * PromtoolCheck as a second opinion on the format. The concurrency tests at the end run a
 * write-out on one thread while others count and register, and a lock held in the wrong place
 * shows there as a hang, not as a failed expectation.
 */
#include "obs/metrics.h"

#include <array>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "obs/internal/labels.h"
#include "obs/promtool_test_util.h"

namespace tavik::obs {
namespace {

using namespace std::chrono_literals;

// Renders into a string that is not empty, so each use also shows that old content is overwritten:
// with no labels the result must be "", not "junk".
std::string Key(std::initializer_list<std::string_view> labels) {
  std::string out = "junk";  // renderLabels replaces what is there
  internal::renderLabels(out, std::span(labels.begin(), labels.size()));
  return out;
}

TEST(RenderLabels, SortsPairsAndEscapesValues) {
  struct Case {
    const char* name;
    std::initializer_list<std::string_view> labels;
    std::string want;
  };
  // The initializer_list members only refer to arrays held elsewhere. Brace-initialising this
  // named array extends the life of those arrays to that of `cases`; copying the cases into a
  // vector would leave the lists dangling.
  const Case cases[] = {
      {"none", {}, ""},
      {"lone text", {"a"}, ""},
      {"sorted by key", {"b", "2", "a", "1"}, R"({a="1",b="2"})"},
      {"odd count drops the last", {"b", "2", "a"}, R"({b="2"})"},
      {"bytes, not locale", {"b", "1", "B", "2", "_", "3"}, R"({B="2",_="3",b="1"})"},
      {"quote backslash newline", {"k", "a\"b\\c\nd"}, R"({k="a\"b\\c\nd"})"},
      {"tab and unicode unchanged", {"k", "a\tb 中"}, "{k=\"a\tb 中\"}"},
      {"invalid UTF-8 repaired", {"k", "a\xff"}, "{k=\"a\xEF\xBF\xBD\"}"},
      {"keys unchanged", {"weird-key", "v", "", "e"}, R"({="e",weird-key="v"})"},
      {"equal keys keep their order", {"k", "2", "k", "1"}, R"({k="2",k="1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Key(c.labels), c.want);
  }
  // Twenty-six pairs go in from z down to a, so sorting is checked on far more pairs than the
  // table has. The views point into `many`, which must not change once they are taken.
  std::vector<std::string> many;
  for (char c = 'z'; c >= 'a'; --c) many.insert(many.end(), {std::string(1, c), "v"});
  std::vector<std::string_view> views(many.begin(), many.end());
  std::string key;
  internal::renderLabels(key, views);
  // Sixteen characters cover the pairs of a and b in full and the start of c; the last seven below
  // are the whole final pair with its comma and the closing brace.
  EXPECT_EQ(key.substr(0, 16), R"({a="v",b="v",c=")");
  EXPECT_EQ(key.substr(key.size() - 7), R"(,z="v"})");
}

// The bound's label is appended, not sorted in: le comes after z here although it sorts before it.
// With no labels the braces have to be made as well.
TEST(WithLE, AddsLeLast) {
  EXPECT_EQ(internal::withLE("", "0.5"), R"({le="0.5"})");
  EXPECT_EQ(internal::withLE(R"({a="1",z="2"})", "+Inf"), R"({a="1",z="2",le="+Inf"})");
}

TEST(Counter, SameLabelsInAnyOrderAreOneSeries) {
  Registry reg;
  Counter* c = reg.Counter("c_total", "h");
  // Both orders render to {a="1",b="2"}, so 2 + 3 + 1 gives 6. The fifth text in the Inc call has
  // no value to pair with and is dropped.
  c->Add(2, {"b", "2", "a", "1"});
  c->Add(3, {"a", "1", "b", "2"});
  c->Inc({"a", "1", "b", "2", "ignored"});
  EXPECT_EQ(c->Value({"b", "2", "a", "1"}), 6);
  // Asking for an unknown series must not create it: the full text compared below has no line for
  // a="2".
  EXPECT_EQ(c->Value({"a", "2"}), 0);
  c->Add(-1, {"x"});  // a lone text is no label: the unlabelled series
  EXPECT_EQ(c->Value(), -1);
  // The unlabelled series comes first because its label text is empty, and the empty string sorts
  // before any other.
  EXPECT_EQ(reg.Text(), "# HELP c_total h\n# TYPE c_total counter\nc_total -1\nc_total{a=\"1\",b=\"2\"} 6\n");
}

TEST(Histogram, BoundsAndCounts) {
  Registry reg;
  // An empty list of bounds selects the default buckets.
  Histogram* h = reg.Histogram("h_seconds", "h", {});
  EXPECT_EQ(h->buckets(), (std::vector<double>{0.01, 0.05, 0.1, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1800, 3600}));
  EXPECT_EQ(h->Count({"stage", "x"}), 0u);
  h->Observe(1, {"stage", "x"});
  // Starting 1.5 s in the past gives an observation of at least 1.5 without sleeping.
  h->Since(std::chrono::steady_clock::now() - 1500ms, {"stage", "x"});
  EXPECT_EQ(h->Count({"stage", "x"}), 2u);
  const std::string text = reg.Text();
  // The count of 1 shows both edges: the value 1 lies on the bound and is counted in it, while the
  // 1.5 s are not.
  EXPECT_NE(text.find("h_seconds_bucket{stage=\"x\",le=\"1\"} 1\n"), std::string::npos) << text;
  // 1.5 s or a little more, never in the bucket of 1.
  const size_t sum_at = text.find("h_seconds_sum{stage=\"x\"} ");
  // Must be fatal: adding 25 to npos would wrap round to 24 and the number would be read from the
  // wrong place.
  ASSERT_NE(sum_at, std::string::npos);
  // The searched prefix is 25 characters long, so the number starts right behind it. The sum is 1
  // plus at least 1.5; only the lower limit is checked because the time passed can be longer.
  EXPECT_GE(std::stod(text.substr(sum_at + 25)), 2.5);
}

TEST(Registry, SecondRegistrationGivesTheFirstBackButGaugesAreReplaced) {
  Registry reg;
  Counter* c = reg.Counter("c_total", "first");
  // The same pointer must come back, since callers keep these pointers and would otherwise count
  // into different objects.
  EXPECT_EQ(reg.Counter("c_total", "second"), c);
  EXPECT_EQ(c->help(), "first");
  Histogram* h = reg.Histogram("h", "first", {1, 2});
  EXPECT_EQ(reg.Histogram("h", "second", {5}), h);
  EXPECT_EQ(h->buckets(), (std::vector<double>{1, 2}));
  reg.GaugeFunc("g", "first", [] { return 1.0; });
  reg.GaugeFunc("g", "second", [] { return 2.0; });
  const std::string text = reg.Text();
  EXPECT_NE(text.find("# HELP g second\n# TYPE g gauge\ng 2\n"), std::string::npos) << text;
  // The TYPE line is part of the search because "first" is still the help text of c_total and h;
  // only the gauge's must be gone.
  EXPECT_EQ(text.find("first\n# TYPE g"), std::string::npos);
}

// Also shows that a new registry does not start with the three metrics of the process registry.
TEST(Registry, EmptyWritesNothing) { EXPECT_EQ(NewRegistry()->Text(), ""); }

// Every kind, checked against text written out by hand from the format's
// rules.
TEST(Registry, GoldenText) {
  // Names are registered out of order within each kind (b, a, c, then z, m, n, then h, g, f), so
  // the expected text also proves the sorting.
  Registry reg;
  Counter* req = reg.Counter("b_requests_total", "请求总数");
  req->Add(2, {"method", "get", "code", "200"});
  req->Inc({"method", "post", "code", "500"});
  req->Add(5);
  // A metric without any series still gets its HELP and TYPE lines, but no sample line;
  // f_unobserved below shows the same for a histogram.
  reg.Counter("a_empty_total", "never counted");
  // Help texts and label values both have newlines and backslashes escaped. The label value also
  // has its quote escaped, and its tab goes through as it is.
  reg.Counter("c_total", "line one\nline two \\ back")->Inc({"path", "a\"b\\c\nd\te"});
  reg.GaugeFunc("z_bytes", "大", [] { return 1e6; });
  reg.GaugeFunc("m_ratio", "小", [] { return 0.00001; });
  reg.GaugeFunc("n_items", "plain", [] { return 3.0; });
  Histogram* stage = reg.Histogram("h_seconds", "耗时", {});
  // 0.02 is first counted at le="0.05" and 7 at le="10". Written buckets are cumulative, so the
  // lines read 0, then 1 from 0.05 on, then 2 from 10 on.
  stage->Observe(0.02, {"stage", "probe"});
  stage->Observe(7, {"stage", "probe"});
  stage->Observe(5);
  // 4000 is above the last bound of 3600, so it appears only in +Inf: the bucket of 3600 stays at
  // 1 while +Inf and _count are 2.
  stage->Observe(4000);
  // 2048 passes the bounds 1 and 1024 and lands in 1048576, which is written as 1.048576e+06, in
  // the same number style as the gauge values.
  reg.Histogram("g_bytes", "sizes", {1, 1024, 1048576})->Observe(2048, {"path", "x"});
  reg.Histogram("f_unobserved", "nothing yet", {1});

  const std::string want =
      "# HELP a_empty_total never counted\n"
      "# TYPE a_empty_total counter\n"
      "# HELP b_requests_total 请求总数\n"
      "# TYPE b_requests_total counter\n"
      "b_requests_total 5\n"
      "b_requests_total{code=\"200\",method=\"get\"} 2\n"
      "b_requests_total{code=\"500\",method=\"post\"} 1\n"
      "# HELP c_total line one\\nline two \\\\ back\n"
      "# TYPE c_total counter\n"
      "c_total{path=\"a\\\"b\\\\c\\nd\te\"} 1\n"
      "# HELP m_ratio 小\n"
      "# TYPE m_ratio gauge\n"
      "m_ratio 1e-05\n"
      "# HELP n_items plain\n"
      "# TYPE n_items gauge\n"
      "n_items 3\n"
      "# HELP z_bytes 大\n"
      "# TYPE z_bytes gauge\n"
      "z_bytes 1e+06\n"
      "# HELP f_unobserved nothing yet\n"
      "# TYPE f_unobserved histogram\n"
      "# HELP g_bytes sizes\n"
      "# TYPE g_bytes histogram\n"
      "g_bytes_bucket{path=\"x\",le=\"1\"} 0\n"
      "g_bytes_bucket{path=\"x\",le=\"1024\"} 0\n"
      "g_bytes_bucket{path=\"x\",le=\"1.048576e+06\"} 1\n"
      "g_bytes_bucket{path=\"x\",le=\"+Inf\"} 1\n"
      "g_bytes_sum{path=\"x\"} 2048\n"
      "g_bytes_count{path=\"x\"} 1\n"
      "# HELP h_seconds 耗时\n"
      "# TYPE h_seconds histogram\n"
      "h_seconds_bucket{le=\"0.01\"} 0\n"
      "h_seconds_bucket{le=\"0.05\"} 0\n"
      "h_seconds_bucket{le=\"0.1\"} 0\n"
      "h_seconds_bucket{le=\"0.5\"} 0\n"
      "h_seconds_bucket{le=\"1\"} 0\n"
      "h_seconds_bucket{le=\"2.5\"} 0\n"
      "h_seconds_bucket{le=\"5\"} 1\n"
      "h_seconds_bucket{le=\"10\"} 1\n"
      "h_seconds_bucket{le=\"30\"} 1\n"
      "h_seconds_bucket{le=\"60\"} 1\n"
      "h_seconds_bucket{le=\"120\"} 1\n"
      "h_seconds_bucket{le=\"300\"} 1\n"
      "h_seconds_bucket{le=\"600\"} 1\n"
      "h_seconds_bucket{le=\"1800\"} 1\n"
      "h_seconds_bucket{le=\"3600\"} 1\n"
      "h_seconds_bucket{le=\"+Inf\"} 2\n"
      "h_seconds_sum 4005\n"
      "h_seconds_count 2\n"
      "h_seconds_bucket{stage=\"probe\",le=\"0.01\"} 0\n"
      "h_seconds_bucket{stage=\"probe\",le=\"0.05\"} 1\n"
      "h_seconds_bucket{stage=\"probe\",le=\"0.1\"} 1\n"
      "h_seconds_bucket{stage=\"probe\",le=\"0.5\"} 1\n"
      "h_seconds_bucket{stage=\"probe\",le=\"1\"} 1\n"
      "h_seconds_bucket{stage=\"probe\",le=\"2.5\"} 1\n"
      "h_seconds_bucket{stage=\"probe\",le=\"5\"} 1\n"
      "h_seconds_bucket{stage=\"probe\",le=\"10\"} 2\n"
      "h_seconds_bucket{stage=\"probe\",le=\"30\"} 2\n"
      "h_seconds_bucket{stage=\"probe\",le=\"60\"} 2\n"
      "h_seconds_bucket{stage=\"probe\",le=\"120\"} 2\n"
      "h_seconds_bucket{stage=\"probe\",le=\"300\"} 2\n"
      "h_seconds_bucket{stage=\"probe\",le=\"600\"} 2\n"
      "h_seconds_bucket{stage=\"probe\",le=\"1800\"} 2\n"
      "h_seconds_bucket{stage=\"probe\",le=\"3600\"} 2\n"
      "h_seconds_bucket{stage=\"probe\",le=\"+Inf\"} 2\n"
      "h_seconds_sum{stage=\"probe\"} 7.02\n"
      "h_seconds_count{stage=\"probe\"} 2\n";
  EXPECT_EQ(reg.Text(), want);
  // The gauges here return constants, so this second write-out is the same text that was just
  // compared.
  PromtoolResult check = PromtoolCheck(reg.Text());
  EXPECT_EQ(check.status, 0) << check.output;
}

TEST(Registry, NonFiniteGaugesAndBadLabelValuesStayParseable) {
  Registry reg;
  // The format spells these values NaN and -Inf, whatever the C library would print for them.
  reg.GaugeFunc("nan_items", "h", [] { return std::nan(""); });
  reg.GaugeFunc("inf_level", "h", [] { return -HUGE_VAL; });
  Counter* c = reg.Counter("odd_total", "h");
  // Invalid UTF-8 at the start and in the middle of a value, each character that needs escaping, a
  // tab and an empty value; each one makes a series of its own.
  for (std::string_view v : {"\xff\xfe", "a\"b", "back\\slash", "two\nlines", "\t", "", "中\x80文"}) {
    c->Inc({"v", v});
  }
  const std::string text = reg.Text();
  EXPECT_NE(text.find("inf_level -Inf\n"), std::string::npos);
  EXPECT_NE(text.find("nan_items NaN\n"), std::string::npos);
  PromtoolResult check = PromtoolCheck(text);
  EXPECT_EQ(check.status, 0) << check.output << text;
}

TEST(DefaultRegistry, HoldsTheStartUpMetrics) {
  Registry& reg = defaultRegistry();
  // The metrics already exist, so the help text "x" and, for the histogram, the bound 1 are
  // ignored. The checks of help and buckets below confirm that nothing was overwritten.
  EXPECT_EQ(reg.Counter("tavik_index_files_total", "x"), indexFilesTotal());
  EXPECT_EQ(reg.Counter("tavik_external_failures_total", "x"), externalFailuresTotal());
  EXPECT_EQ(reg.Histogram("tavik_index_stage_seconds", "x", {1}), indexStageSeconds());
  EXPECT_EQ(indexFilesTotal()->help(), "索引文件处理结局计数");
  EXPECT_EQ(externalFailuresTotal()->help(), "外部依赖（ffmpeg/ASR/VLM/向量）失败计数");
  EXPECT_EQ(indexStageSeconds()->help(), "索引管线各阶段耗时（秒）");
  EXPECT_EQ(indexStageSeconds()->buckets(), DefaultBuckets());
  const std::string text = reg.Text();
  // Only the HELP and TYPE lines are looked for: the process registry is shared, so its series
  // depend on what else has counted in this process.
  for (const char* line :
       {"# HELP tavik_index_files_total 索引文件处理结局计数\n# TYPE tavik_index_files_total counter\n",
        "# HELP tavik_external_failures_total 外部依赖（ffmpeg/ASR/VLM/向量）失败计数\n"
        "# TYPE tavik_external_failures_total counter\n",
        "# HELP tavik_index_stage_seconds 索引管线各阶段耗时（秒）\n# TYPE tavik_index_stage_seconds histogram\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// --- concurrency --------------------------------------------------------------

TEST(Registry, GaugeCallbackTakingAnotherLockDoesNotDeadlock) {
  Registry reg;
  std::mutex other;  // another component's lock
  std::atomic<bool> entered{false};
  // `entered` is set before the lock is tried, so the test knows that the callback is running even
  // though it cannot get any further.
  reg.GaugeFunc("depth", "h", [&] {
    entered = true;
    std::lock_guard lock(other);
    return 1.0;
  });
  Counter* c = reg.Counter("c_total", "h");
  Histogram* h = reg.Histogram("h", "h", {1});
  // Taken before the writer starts, so the callback is certain to block on it.
  std::unique_lock held(other);
  std::jthread writer([&] { (void)reg.Text(); });
  while (!entered) std::this_thread::yield();
  // The write-out now waits for `other` inside the callback; everything that
  // the holder of `other` does with the registry must still go through.
  c->Inc({"k", "v"});
  h->Observe(0.5);
  reg.Counter("new_total", "h")->Inc();
  reg.GaugeFunc("depth2", "h", [] { return 2.0; });
  // Has to come before the join, because the writer cannot finish while `other` is held. The last
  // Text() call also runs the callback on this thread, which would then lock `other` twice.
  held.unlock();
  writer.join();
  EXPECT_NE(reg.Text().find("depth2 2\n"), std::string::npos);
}

TEST(Registry, SlowGaugeDoesNotHoldUpCounting) {
  Registry reg;
  Counter* c = reg.Counter("c_total", "h");
  Histogram* h = reg.Histogram("h", "h", {1});
  std::mutex mu;
  std::condition_variable cv;
  bool counted = false;
  // The write-out cannot end until the counting thread is done. If counting needed a lock that is
  // held during this callback, neither thread would get on.
  reg.GaugeFunc("slow", "h", [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return counted; });  // returns only once the others counted
    return 0.0;
  });
  std::jthread writer([&] { (void)reg.Text(); });
  std::jthread counter([&] {
    for (int i = 0; i < 1000; ++i) {
      // The label views point into the temporary string, which lives until the end of the
      // statement.
      c->Inc({"i", std::to_string(i % 7)});
      h->Observe(i, {"i", std::to_string(i % 7)});
    }
    // Setting the flag under the mutex means the waiting callback cannot miss the wake-up. If
    // counting ends before the callback starts, its wait returns at once.
    std::lock_guard lock(mu);
    counted = true;
    cv.notify_all();
  });
  counter.join();
  writer.join();
  // The multiples of 7 from 0 to 994 are 143 values.
  EXPECT_EQ(h->Count({"i", "0"}), 143u);
}

TEST(Registry, ManyThreadsCountExactlyWhileWrittenOut) {
  constexpr int kThreads = 8, kRounds = 20000;
  Registry reg;
  Counter* c = reg.Counter("ops_total", "h");
  Histogram* h = reg.Histogram("lat_seconds", "h", {});
  const std::array<std::string_view, 3> kinds = {"a", "b", "c"};
  std::atomic<bool> stop{false};
  std::atomic<int> snapshots{0};
  std::jthread reader([&] {
    while (!stop) {
      const std::string text = reg.Text();
      std::vector<std::string> lines = strings::Split(text, "\n");
      // The text ends in a newline, so the last piece of the split is empty. A fatal failure in
      // here only leaves this lambda; the test body goes on.
      ASSERT_TRUE(lines.back().empty());
      lines.pop_back();
      // Carries the +Inf bucket of a series to its _count line, which follows before the next
      // series begins.
      uint64_t inf = 0;
      for (const std::string& l : lines) {
        if (l.starts_with('#')) continue;
        const size_t sp = l.rfind(' ');
        ASSERT_NE(sp, std::string::npos) << l;
        // What follows the last blank must consist of number characters alone, so a torn or
        // mixed-up line would fail.
        ASSERT_EQ(l.find_first_not_of("0123456789.e+-", sp + 1), std::string::npos) << l;
        // Each histogram series is written under its lock: +Inf equals _count.
        if (l.find("le=\"+Inf\"") != std::string::npos) inf = std::stoull(l.substr(sp + 1));
        if (l.starts_with("lat_seconds_count")) {
          ASSERT_EQ(std::stoull(l.substr(sp + 1)), inf) << text;
        }
      }
      ++snapshots;
    }
  });
  {
    // The inner scope ends by joining all workers, so counting is finished before the reader is
    // told to stop.
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          const std::string_view kind = kinds[static_cast<size_t>(i) % kinds.size()];
          // Two parities and three kinds make six series, each shared by four of the eight
          // threads, so the same cell is added to concurrently. The totals below are read with the
          // labels in the other order.
          c->Add(2, {"kind", kind, "thread", t % 2 ? "odd" : "even"});
          h->Observe(static_cast<double>(i % 10), {"kind", kind});
        }
      });
    }
  }
  stop = true;
  reader.join();
  // Without a completed snapshot the reader's checks would have shown nothing.
  EXPECT_GT(snapshots.load(), 0);
  int64_t total = 0;
  uint64_t observed = 0;
  for (std::string_view kind : kinds) {
    for (std::string_view parity : {"odd", "even"}) total += c->Value({"thread", parity, "kind", kind});
    observed += h->Count({"kind", kind});
  }
  // 2 * 8 * 20000 = 320000; a single lost addition would show.
  EXPECT_EQ(total, int64_t{2} * kThreads * kRounds);
  EXPECT_EQ(observed, uint64_t{kThreads} * kRounds);
  // i % 10 for i < kRounds: each digit 2000 times per thread; sum 45 * 2000 * 8.
  const std::string text = reg.Text();
  // The observed values are small whole numbers, which a double adds exactly in any order, so the
  // total can be compared for equality: 45 * 2000 * 8 = 720000.
  double sum = 0;
  for (std::string_view kind : kinds) {
    const std::string prefix = "lat_seconds_sum{kind=\"" + std::string(kind) + "\"} ";
    const size_t at = text.find(prefix);
    ASSERT_NE(at, std::string::npos);
    sum += std::stod(text.substr(at + prefix.size()));
  }
  EXPECT_EQ(sum, 45.0 * 2000 * kThreads);
  EXPECT_EQ(PromtoolCheck(text).status, 0);
}

}  // namespace
}  // namespace tavik::obs
