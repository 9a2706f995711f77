/*
 * Tests the free TranscribeContext with two fake engines, one that leaves the context overload at
 * its default and one that overrides it. Both write to the same kind of call log, so the tests can
 * tell which operation ran, how often and with which path, and that nothing ran for an ended
 * context.
 */
#include "asr/backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavik::asr {
namespace {

// Engines that record which of their operations ran and with what.
class PlainEngine : public Backend {
 public:
  Result<std::vector<Segment>> Transcribe(const std::string& wav_path) const override {
    calls.push_back("Transcribe " + wav_path);
    return std::vector<Segment>{{.Start = 1, .End = 2, .Text = "plain"}};
  }
  // Mutable because the interface's operations are const.
  mutable std::vector<std::string> calls;
};

// Shares the inherited call log, so a stray Transcribe call would show up beside the expected
// entry. The reply is fixed at construction and may be a failure.
class ContextEngine : public PlainEngine {
 public:
  explicit ContextEngine(Result<std::vector<Segment>> reply) : reply_(std::move(reply)) {}
  Result<std::vector<Segment>> TranscribeContext(const std::string& wav_path,
                                                 const Context& ctx) const override {
    calls.push_back("TranscribeContext " + wav_path);
    // Records whether the context that arrived can be cancelled, to show that the caller's context
    // reached the engine.
    seen_stop = ctx.token().stop_possible();
    return reply_;
  }
  mutable bool seen_stop = false;

 private:
  Result<std::vector<Segment>> reply_;
};

TEST(TranscribeContextTest, EndedContextFailsWithoutCallingTheEngine) {
  CancelSource cancelled;
  cancelled.Cancel();
  // One second in the past, so the context has ended before the call without any waiting.
  const Context past_deadline = Context().WithDeadline(Context::Clock::now() - std::chrono::seconds(1));
  struct Case {
    const char* name;
    Context ctx;
    const Error& want;
  };
  for (const Case& c : {Case{"cancelled", cancelled.context(), ErrCanceled},
                        Case{"deadline passed", past_deadline, ErrDeadlineExceeded}}) {
    SCOPED_TRACE(c.name);
    PlainEngine plain;
    ContextEngine both(std::vector<Segment>{});
    // The casts give both list elements one pointer type, which the braced list needs for its type
    // to be deduced.
    for (const Backend* engine : {static_cast<const Backend*>(&plain),
                                  static_cast<const Backend*>(&both)}) {
      Result<std::vector<Segment>> r = TranscribeContext(*engine, "/a.wav", c.ctx);
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(Is(r.error(), c.want)) << r.error().message();
    }
    // Checked after both kinds of engine have been tried, since the refusal has to come before
    // either operation.
    EXPECT_TRUE(plain.calls.empty());
    EXPECT_TRUE(both.calls.empty());
  }
}

// The engine does not override the context overload, so the base class default forwards to
// Transcribe and the log shows that single call.
TEST(TranscribeContextTest, EngineWithoutContextOperationIsCalledThroughTranscribe) {
  PlainEngine plain;
  Result<std::vector<Segment>> r = TranscribeContext(plain, "/a.wav", Context());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (std::vector<Segment>{{.Start = 1, .End = 2, .Text = "plain"}}));
  EXPECT_EQ(plain.calls, std::vector<std::string>{"Transcribe /a.wav"});
}

TEST(TranscribeContextTest, EngineWithContextOperationIsCalledThroughItOnlyWithTheSignal) {
  const Error engine_failure("engine: broken");
  ContextEngine both(Fail(engine_failure));
  // Not cancelled, so the call gets through, yet it can be, which is what seen_stop looks for.
  CancelSource live;
  Result<std::vector<Segment>> r = TranscribeContext(both, "/b.wav", live.context());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(engine_failure));  // passed on unchanged
  // A single entry proves that Transcribe was not tried as well after the engine failed.
  EXPECT_EQ(both.calls, std::vector<std::string>{"TranscribeContext /b.wav"});
  EXPECT_TRUE(both.seen_stop);
}

}  // namespace
}  // namespace tavik::asr
