// Runs that are cancelled, and runs that overlap on one session.
#include <time.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "platform/ort/session.h"
#include "platform/ort/testing/make_model.h"
#include "platform/ort/testing/test_env.h"

namespace tavik::ort {
namespace {

using testing::EnvForTesting;
using testing::GeneratedModel;
using testing::MakeModel;

constexpr int64_t kLoopSize = 256;  // the slow model's [256, 256] input
// Steps of a run that is to be cancelled: minutes if the stop were ignored,
// so such a run finishes, and the test fails, rather than hangs.
constexpr int64_t kManySteps = 200'000;

GeneratedModel RunModel(const std::string& kind) {
  Result<GeneratedModel> m = MakeModel("models.py", {kind});
  if (!m) {
    ADD_FAILURE() << m.error().message();
    std::abort();
  }
  return *m;
}

Session OpenRunModel(const std::string& path) {
  Result<Session> s = Session::Open(EnvForTesting(), path);
  if (!s) {
    ADD_FAILURE() << s.error().message();
    std::abort();
  }
  return std::move(*s);
}

double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Requests stop once `started` reaches `runs` and the process has then burnt
// a fifth of a second of processor time: only runs under way burn it, so the
// stop lands in the middle of them, however fast the machine.
std::jthread StopMidRun(std::stop_source source, const std::atomic<int>& started, int runs) {
  return std::jthread([source, &started, runs]() mutable {
    while (started.load() < runs) std::this_thread::yield();
    double from = ProcessCpuSeconds();
    while (ProcessCpuSeconds() - from < 0.2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    source.request_stop();
  });
}

// The slow model's inputs: x all 0.5, and the step count.
struct LoopInputs {
  explicit LoopInputs(int64_t steps) : n(steps) {}
  std::vector<float> x = std::vector<float>(kLoopSize * kLoopSize, 0.5f);
  int64_t n;
  Value vx = *Value::Wrap(EnvForTesting().cpu(), std::span(x), {kLoopSize, kLoopSize});
  Value vn = *Value::Wrap(EnvForTesting().cpu(), std::span(&n, 1), {});
};

TEST(RunTest, StopDuringARunEndsItAsCanceled) {
  Session s = OpenRunModel(RunModel("slow_loop").path);
  LoopInputs in(kManySteps);
  std::stop_source source;
  std::atomic<int> started = 0;
  std::jthread stopper = StopMidRun(source, started, 1);
  ++started;
  Result<std::vector<Value>> out = s.Run({{"x", in.vx}, {"n", in.vn}}, {"y"}, source.get_token());
  ASSERT_FALSE(out.has_value()) << "the run finished although stop was requested";
  EXPECT_TRUE(Is(out.error(), ErrCanceled)) << out.error().message();
}

TEST(RunTest, StopBeforeTheCallIsCanceledWithoutRunning) {
  GeneratedModel m = RunModel("add_matmul");
  Session s = OpenRunModel(m.path);
  std::vector<float> a(16 * 3, 1.0f);
  Result<Value> va = Value::Wrap(EnvForTesting().cpu(), std::span(a), {16, 3});
  ASSERT_TRUE(va.has_value());
  std::stop_source source;
  source.request_stop();
  Value y;
  Result<void> r = s.RunInto({{"a", *va}, {"b", *va}}, {{"y", y}}, source.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().message();
  EXPECT_TRUE(y.empty());

  Result<void> again = s.RunInto({{"a", *va}, {"b", *va}}, {{"y", y}}, std::stop_source().get_token());
  EXPECT_TRUE(again.has_value()) << again.error().message();
}

TEST(RunTest, CancellingOneRunLeavesAnOverlappingRunAlone) {
  Session s = OpenRunModel(RunModel("slow_loop").path);
  LoopInputs doomed_in(kManySteps);
  LoopInputs kept_in(4000);  // about a second: long enough to overlap the stop
  std::stop_source source;
  std::atomic<int> started = 0;
  std::jthread stopper = StopMidRun(source, started, 2);
  Result<std::vector<Value>> kept = Fail("not run");
  std::jthread other([&] {
    std::stop_source never;  // could fire, so this run has run options of its own too
    ++started;
    kept = s.Run({{"x", kept_in.vx}, {"n", kept_in.vn}}, {"y"}, never.get_token());
  });
  ++started;
  Result<std::vector<Value>> doomed =
      s.Run({{"x", doomed_in.vx}, {"n", doomed_in.vn}}, {"y"}, source.get_token());
  other.join();

  ASSERT_FALSE(doomed.has_value()) << "the run finished although stop was requested";
  EXPECT_TRUE(Is(doomed.error(), ErrCanceled)) << doomed.error().message();
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  Result<std::span<const float>> y = std::as_const((*kept)[0]).Data<float>();
  ASSERT_TRUE(y.has_value());
  // The step matrix is orthogonal, so the result keeps the input's norm.
  double norm = 0;
  for (float v : *y) norm += static_cast<double>(v) * v;
  EXPECT_NEAR(std::sqrt(norm), 0.5 * kLoopSize, 0.5 * kLoopSize * 1e-2);
}

TEST(RunTest, ConcurrentRunsOnOneSessionEachGetTheirOwnAnswer) {
  GeneratedModel m = RunModel("add_matmul");
  Session s = OpenRunModel(m.path);
  const std::vector<float> a = m.arrays.at("a").As<float>();
  const std::vector<float> b = m.arrays.at("b").As<float>();
  const std::vector<float> y = m.arrays.at("y").As<float>();
  constexpr int kThreads = 8;  // each takes 2 of the 16 rows
  constexpr int kRounds = 50;
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<float> my_a(a.begin() + t * 6, a.begin() + t * 6 + 6);
        std::vector<float> my_b(b.begin() + t * 6, b.begin() + t * 6 + 6);
        std::vector<float> my_y(8);
        const Env& env = EnvForTesting();
        Result<Value> va = Value::Wrap(env.cpu(), std::span(my_a), {2, 3});
        Result<Value> vb = Value::Wrap(env.cpu(), std::span(my_b), {2, 3});
        Result<Value> vy = Value::Wrap(env.cpu(), std::span(my_y), {2, 4});
        if (!va || !vb || !vy) {
          failures[t] = "tensor";
          return;
        }
        for (int round = 0; round < kRounds && failures[t].empty(); ++round) {
          std::fill(my_y.begin(), my_y.end(), 0.0f);
          Result<void> r = s.RunInto({{"a", *va}, {"b", *vb}}, {{"y", *vy}});
          if (!r) {
            failures[t] = r.error().message();
            break;
          }
          for (int i = 0; i < 8; ++i) {
            float want = y[t * 8 + i];
            if (std::fabs(my_y[i] - want) > 1e-5 * std::max(1.0f, std::fabs(want))) {
              failures[t] = "round " + std::to_string(round) + " element " + std::to_string(i) +
                            ": " + std::to_string(my_y[i]) + " != " + std::to_string(want);
            }
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
}  // namespace tavik::ort
