/*
 * Checks the logging set-up from parsing to delivery. The NewHandler tests probe level and format
 * text directly, the SetupLoggingTest cases install a process handler under chosen environment
 * values and log through it, and the FanoutHandler tests drive the fan-out on its own.
 * StringWriter captures the written lines and HubLike records what an extra handler receives, so a
 * test can compare the two sides. The fixture swaps the process-wide handler, so what SetUp saves
 * TearDown has to put back.
 */
#include "obs/logging.h"

#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "obs/internal/log_handlers.h"
#include "platform/log/line_handler.h"
#include "platform/log/logger.h"
#include "tests/support/process_state.h"

namespace tavik::obs {
namespace {

using internal::fanoutHandler;
using internal::newHandler;
using log::Level;

// Stands in for the engine-log hub: takes info and above, ignores bound
// attributes and groups by giving itself back.
class HubLike final : public log::Handler {
 public:
  explicit HubLike(Level least = Level::kInfo, std::optional<Error> fail = {}) : least_(least), fail_(fail) {}
  bool Enabled(Level level) const override { return level >= least_; }
  Result<void> Handle(const log::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
    // The record is stored before the failure is returned, so a test can see that a failing
    // handler was reached.
    if (fail_) return Fail(*fail_);
    return {};
  }
  // shared_from_this needs the object to be owned by a shared_ptr, so a HubLike must come from
  // make_shared before attributes or groups are bound.
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) override { return shared_from_this(); }
  std::shared_ptr<log::Handler> WithGroup(std::string_view) override { return shared_from_this(); }
  std::vector<log::Record> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  const Level least_;
  const std::optional<Error> fail_;
  mutable std::mutex mu_;
  std::vector<log::Record> records_;
};

// The least level a handler takes, found by asking it.
int LeastLevel(const log::Handler& h) {
  // Asks from low to high and returns the first level taken: a handler with least level 4 refuses
  // -20 to 3 and gives 4. The result 99 means nothing in the range was taken.
  for (int l = -20; l <= 20; ++l) {
    if (h.Enabled(static_cast<Level>(l))) return l;
  }
  return 99;
}

struct LevelCase {
  const char* text;
  int want;
};

TEST(NewHandler, ParsesLevelText) {
  // The numbers are the Level values: -4 debug, 0 info, 4 warn, 8 error. Near misses such as
  // "warnings" must fall to info, as only whole words count after trimming and lowering.
  for (const LevelCase& c : {LevelCase{" Warning ", 4}, {"WARN", 4}, {"warn", 4}, {"warning", 4},
                             {"DEBUG", -4}, {"\tdebug\n", -4}, {"Error", 8}, {"info", 0},
                             {"fatal", 0}, {"", 0}, {"warnings", 0}, {"debug info", 0}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LeastLevel(*newHandler(std::make_shared<log::StringWriter>(), c.text, "")), c.want);
  }
}

TEST(NewHandler, ParsesFormatText) {
  struct Case {
    const char* text;
    bool json;
  };
  for (const Case& c : {Case{"json", true}, {"JSON", true}, {" json ", true}, {"Json\n", true},
                        {"yaml", false}, {"", false}, {"text", false}, {"jsonl", false}}) {
    SCOPED_TRACE(c.text);
    auto w = std::make_shared<log::StringWriter>();
    auto h = newHandler(w, "", c.text);
    ASSERT_TRUE(h->Handle(log::Record{std::chrono::system_clock::now(), Level::kInfo, "m", {}}).has_value());
    // Five bytes tell the two forms apart and stop short of the time value, so the check does not
    // depend on the clock.
    EXPECT_EQ(w->Contents().substr(0, 5), c.json ? "{\"tim" : "time=");
  }
}

// Runs SetupLogging with the given environment and restores the process
// handler afterwards.
class SetupLoggingTest : public testing::Test {
 protected:
  // prev_ shares ownership of the earlier handler, which keeps it alive while the test's own is
  // installed.
  void SetUp() override { prev_ = log::Default().handler(); }
  void TearDown() override { log::SetDefault(prev_); }

  void Setup(const char* level, const char* format, std::vector<std::shared_ptr<log::Handler>> extra) {
    // A null pointer becomes nullopt, which keeps it distinct from an empty string.
    auto value = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    testsupport::ScopedEnv env{{"TAVIK_LOG_LEVEL", value(level)}, {"TAVIK_LOG_FORMAT", value(format)}};
    // out_ is passed as a copy of the pointer, so the fixture can still read what was written.
    SetupLogging(out_, std::move(extra));
  }

  std::shared_ptr<log::StringWriter> out_ = std::make_shared<log::StringWriter>();
  std::shared_ptr<log::Handler> prev_;
};

TEST_F(SetupLoggingTest, ErrorLevelStillFeedsTheHubInfo) {
  auto hub = std::make_shared<HubLike>();
  Setup("error", nullptr, {hub});
  log::Info("hello");
  log::Printf("plain %d", 1);
  log::Error("bad");
  EXPECT_EQ(out_->Contents().find("hello"), std::string::npos);
  EXPECT_EQ(out_->Contents().find("plain"), std::string::npos);
  EXPECT_NE(out_->Contents().find("level=ERROR msg=bad"), std::string::npos);
  auto got = hub->records();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].message, "hello");
  EXPECT_EQ(got[1].message, "plain 1");
  EXPECT_EQ(got[1].level, Level::kInfo);
  EXPECT_EQ(got[2].level, Level::kError);
}

TEST_F(SetupLoggingTest, DebugReachesStderrButNotTheHub) {
  auto hub = std::make_shared<HubLike>();
  Setup("DEBUG", "JSON", {hub});
  log::Debug("detail");
  EXPECT_NE(out_->Contents().find(R"("level":"DEBUG","msg":"detail")"), std::string::npos);
  EXPECT_TRUE(hub->records().empty());
}

TEST_F(SetupLoggingTest, WithoutUsableExtrasTheBaseHandlerIsInstalledAlone) {
  for (auto extra : {std::vector<std::shared_ptr<log::Handler>>{},
                     std::vector<std::shared_ptr<log::Handler>>{nullptr, nullptr}}) {
    Setup(nullptr, nullptr, extra);
    EXPECT_EQ(dynamic_cast<fanoutHandler*>(log::Default().handler().get()), nullptr);
    log::Info("alone");
  }
  EXPECT_NE(out_->Contents().find("level=INFO msg=alone"), std::string::npos);
}

TEST_F(SetupLoggingTest, NullExtrasAreSkippedInOrder) {
  auto a = std::make_shared<HubLike>(), b = std::make_shared<HubLike>();
  Setup(nullptr, nullptr, {nullptr, a, nullptr, b});
  auto* fan = dynamic_cast<fanoutHandler*>(log::Default().handler().get());
  ASSERT_NE(fan, nullptr);
  // Three entries: the base handler at 0, then a and b moved up past the nulls.
  ASSERT_EQ(fan->handlers().size(), 3u);
  EXPECT_EQ(fan->handlers()[1], a);
  EXPECT_EQ(fan->handlers()[2], b);
}

TEST_F(SetupLoggingTest, BoundAttributesReachStderrButNotTheHub) {
  auto hub = std::make_shared<HubLike>();
  Setup(nullptr, nullptr, {hub});
  log::Default().With({{"db", "index.db"}}).WithGroup("g").Info("opened", {{"n", 2}});
  // db was bound before the group opened and stays bare, while n was added inside it and becomes
  // g.n.
  EXPECT_NE(out_->Contents().find("msg=opened db=index.db g.n=2"), std::string::npos) << out_->Contents();
  auto got = hub->records();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].attrs.size(), 1u);  // the record's own, not the bound one
  EXPECT_EQ(got[0].attrs[0].key, "n");
}

TEST(FanoutHandler, EnabledWhenAnyIs) {
  EXPECT_FALSE(fanoutHandler({}).Enabled(Level::kError));
  // The least levels are error and info, so info is taken by the second alone and debug by
  // neither.
  fanoutHandler f({std::make_shared<HubLike>(Level::kError), std::make_shared<HubLike>(Level::kInfo)});
  EXPECT_TRUE(f.Enabled(Level::kInfo));
  EXPECT_FALSE(f.Enabled(Level::kDebug));
}

TEST(FanoutHandler, FailureDoesNotStopLaterHandlersAndFirstIsGiven) {
  const Error first("first"), second("second");
  auto a = std::make_shared<HubLike>(Level::kInfo, first);
  auto quiet = std::make_shared<HubLike>(Level::kError, Error("never asked"));
  auto b = std::make_shared<HubLike>(Level::kInfo, second);
  auto c = std::make_shared<HubLike>();
  // quiet sits between the two failing handlers and c, which succeeds, comes last: its success
  // must not replace the first error.
  fanoutHandler f({a, quiet, b, c});
  Result<void> r = f.Handle(log::Record{{}, Level::kInfo, "m", {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(first));
  EXPECT_EQ(a->records().size(), 1u);
  EXPECT_TRUE(quiet->records().empty());  // not enabled for info
  EXPECT_EQ(b->records().size(), 1u);
  EXPECT_EQ(c->records().size(), 1u);
  EXPECT_TRUE(fanoutHandler({c}).Handle(log::Record{}).has_value());
}

TEST(FanoutHandler, DerivesPositionByPosition) {
  auto w = std::make_shared<log::StringWriter>();
  auto text = log::NewTextHandler(w);
  auto hub = std::make_shared<HubLike>();
  auto f = std::make_shared<fanoutHandler>(std::vector<std::shared_ptr<log::Handler>>{text, hub});
  auto derived = std::dynamic_pointer_cast<fanoutHandler>(f->WithGroup("g")->WithAttrs({{"a", 1}}));
  ASSERT_NE(derived, nullptr);
  ASSERT_EQ(derived->handlers().size(), 2u);
  // The text handler derives a new object, while HubLike hands back itself twice, so position 1
  // still holds the same pointer.
  EXPECT_NE(derived->handlers()[0], text);
  EXPECT_EQ(derived->handlers()[1], hub);
  EXPECT_EQ(f->handlers()[0], text);  // the original list never changes
}

}  // namespace
}  // namespace tavik::obs
