/*
 * Exercises the process logger through a handler that stores its records, and the text forms of
 * values directly. Each fixture test calls Install first, which puts the recorder in the process
 * slot and remembers the handler it displaced; TearDown puts that one back so that tests don't see
 * each other's handler. The tests then log through the free functions or Default() and read copies
 * of what the recorder holds.
 */
#include "platform/log/logger.h"

#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/log/line_handler.h"

namespace tavik::log {
namespace {

using namespace std::chrono_literals;

// Keeps every record it is given.
class RecordingHandler final : public Handler {
 public:
  explicit RecordingHandler(Level least) : least_(least) {}
  bool Enabled(Level level) const override { return level >= least_; }
  Result<void> Handle(const Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
    return {};
  }
  // Gives back this same object instead of a derived handler, so attributes bound through a Logger
  // can be read from rec_. shared_from_this needs the object to be owned by a shared_ptr, as it is
  // after make_shared.
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override {
    std::lock_guard lock(mu_);
    bound_.insert(bound_.end(), attrs.begin(), attrs.end());
    return shared_from_this();
  }
  std::shared_ptr<Handler> WithGroup(std::string_view) override { return shared_from_this(); }

  // Returns a copy made under the lock, so the caller can walk it while other records arrive.
  std::vector<Record> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<Attr> bound() const {
    std::lock_guard lock(mu_);
    return bound_;
  }

 private:
  const Level least_;
  mutable std::mutex mu_;
  std::vector<Record> records_;
  std::vector<Attr> bound_;
};

// Installs a recording handler as the process handler for one test.
class DefaultLoggerTest : public testing::Test {
 protected:
  void Install(Level least) {
    rec_ = std::make_shared<RecordingHandler>(least);
    prev_ = SetDefault(rec_);
  }
  // Runs after failed assertions too. In a test that never called Install, prev_ is null and this
  // installs the standard-error handler.
  void TearDown() override { SetDefault(prev_); }

  std::shared_ptr<RecordingHandler> rec_;
  std::shared_ptr<Handler> prev_;
};

TEST_F(DefaultLoggerTest, PlainLinesBecomeInfoRecordsWithoutFinalNewline) {
  Install(Level::kDebug);
  const auto before = std::chrono::system_clock::now();
  Printf("📥 新文件: %s (%d)\n", "/v/a.mp4", 3);
  Printf("two\n\n");
  Print("no newline");
  const auto after = std::chrono::system_clock::now();
  auto got = rec_->records();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].message, "📥 新文件: /v/a.mp4 (3)");
  EXPECT_EQ(got[1].message, "two\n");
  EXPECT_EQ(got[2].message, "no newline");
  for (const Record& r : got) {
    EXPECT_EQ(r.level, Level::kInfo);
    EXPECT_TRUE(r.attrs.empty());
    EXPECT_GE(r.time, before);
    EXPECT_LE(r.time, after);
  }
}

TEST_F(DefaultLoggerTest, PlainLinesDroppedWhenInfoIsNotWanted) {
  Install(Level::kWarn);
  Printf("%s", "dropped");
  Print("dropped");
  Info("dropped");
  Warn("kept");
  auto got = rec_->records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "kept");
}

TEST_F(DefaultLoggerTest, StructuredCallsKeepLevelAndAttributeOrder) {
  Install(Level::kDebug);
  Debug("d");
  // The keys are deliberately out of alphabetical order: "z" has to stay ahead of "a".
  Info("i", {{"z", 1}, {"a", "x"}, {"took", 1500ms}});
  Warn("w");
  // Qualified because plain Error names the logging function inside this namespace.
  Error("e", {{"err", tavik::Error("坏了")}});
  Log(static_cast<Level>(2), "between");
  auto got = rec_->records();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].level, Level::kDebug);
  EXPECT_EQ(got[1].level, Level::kInfo);
  ASSERT_EQ(got[1].attrs.size(), 3u);
  EXPECT_EQ(got[1].attrs[0].key, "z");
  EXPECT_EQ(got[1].attrs[1].key, "a");
  EXPECT_EQ(got[1].attrs[2].value.String(), "1.5s");
  EXPECT_EQ(got[2].level, Level::kWarn);
  EXPECT_EQ(got[3].level, Level::kError);
  EXPECT_EQ(got[3].attrs[0].value.str(), "坏了");
  EXPECT_EQ(got[4].level, static_cast<Level>(2));
}

TEST_F(DefaultLoggerTest, WithBindsThroughTheHandler) {
  Install(Level::kInfo);
  Logger l = Default().With({{"db", "/v/.tavik/index.db"}});
  l.Info("opened");
  ASSERT_EQ(rec_->bound().size(), 1u);
  EXPECT_EQ(rec_->bound()[0].key, "db");
  EXPECT_EQ(rec_->records().size(), 1u);
}

TEST_F(DefaultLoggerTest, SetDefaultGivesBackThePreviousAndNullRestoresStderr) {
  Install(Level::kInfo);
  auto other = std::make_shared<RecordingHandler>(Level::kInfo);
  EXPECT_EQ(SetDefault(other), rec_);
  // Null goes in and the recorder comes out; the checks below then see the standard-error handler,
  // with info on and debug off.
  EXPECT_EQ(SetDefault(nullptr), other);
  EXPECT_TRUE(Default().Enabled(Level::kInfo));
  EXPECT_FALSE(Default().Enabled(Level::kDebug));
}

TEST(Value, DefaultTextForms) {
  EXPECT_EQ(Value("x y").String(), "x y");
  EXPECT_EQ(Value(-7).String(), "-7");
  EXPECT_EQ(Value(2.5e-7).String(), "2.5e-07");
  EXPECT_EQ(Value(90s).String(), "1m30s");
  EXPECT_EQ(Value::Group({{"a", 1}, {"b", "x"}}).String(), "[a=1 b=x]");
  // One lazy value inside another takes two rounds of Resolve before the text appears.
  EXPECT_EQ(Value::Lazy([] { return Value::Lazy([] { return Value("deep"); }); }).String(), "deep");
  int rounds = 0;
  std::function<Value()> forever = [&]() -> Value { ++rounds; return Value::Lazy(forever); };
  EXPECT_EQ(Value::Lazy(forever).Resolve().kind(), Value::Kind::kString);
  // Building the first lazy value calls nothing. Each pass of the loop in Resolve then calls the
  // function once, so the count equals the limit of 100.
  EXPECT_EQ(rounds, 100);
}

}  // namespace
}  // namespace tavik::log
