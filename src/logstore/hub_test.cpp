// The hub in memory: what enters, how it is classified, cut and formatted,
// and how pages are cut from the ring.
#include "logstore/hub.h"

#include <time.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/simulated_clock.h"
#include "logstore/test_support.h"
#include "platform/json/record.h"
#include "platform/log/logger.h"
#include "tests/support/process_state.h"

namespace tavik::logstore {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Emit;
using testing::FromMillis;
using testing::kSomeTimeMs;
using testing::NowMillis;
using testing::Info;
using testing::NewHub;
using testing::Seqs;

// Gives nullopt when the record was not kept. More than one entry is reported as a failure, but
// the newest is still returned, since ASSERT macros cannot be used in a function that returns a
// value.
std::optional<Entry> OnlyEntry(Hub& hub) {
  Page page = hub.Query({});
  if (page.Logs.empty()) return std::nullopt;
  EXPECT_EQ(page.Logs.size(), 1u);
  return page.Logs.front();
}

struct ClassifyCase {
  const char* name;
  // An int, so that rows can name levels between the usual ones, such as 2 or 7.
  int level;
  std::string msg;
  std::vector<log::Attr> attrs;
  const char* want;  // null: the record does not enter
};

// GoogleTest finds this overload by argument type and shows the row's name in a failure instead of
// the raw bytes of the struct.
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.name; }

class ClassifyTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, GivesTheLevelOfTheEngineLog) {
  const ClassifyCase& c = GetParam();
  // Declared before the hub, here and in the tests below, because the hub keeps a reference to its
  // clock and must be destroyed first.
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto hub = NewHub(clock);
  Emit(*hub, static_cast<log::Level>(c.level), c.msg, c.attrs);
  std::optional<Entry> e = OnlyEntry(*hub);
  if (c.want == nullptr) {
    EXPECT_FALSE(e.has_value());
    return;
  }
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Level, c.want);
}

// The rows fix these bands: below 0 nothing enters; from 0 to 3 the message text decides, with a
// cross beating a warning sign; from 4 to 7 the result is warn whatever the text says; from 8 it
// is error. Signs count only in the message itself, so a cross in an attribute leaves the entry at
// info.
INSTANTIATE_TEST_SUITE_P(
    Levels, ClassifyTest,
    ::testing::Values(
        ClassifyCase{"debug never enters", -4, "❌ boom", {}, nullptr},
        ClassifyCase{"below info never enters", -1, "plain", {}, nullptr},
        ClassifyCase{"plain info", 0, "✅ 索引完成", {}, "info"},
        ClassifyCase{"level 2 is like info", 2, "plain", {}, "info"},
        ClassifyCase{"level 2 with a cross", 2, "❌ 失败", {}, "error"},
        ClassifyCase{"info with warning sign and selector", 0, "⚠️  向量库不可用", {}, "warn"},
        ClassifyCase{"info with bare warning sign", 0, "磁盘 ⚠ 将满", {}, "warn"},
        ClassifyCase{"info with both signs", 0, "⚠️ 然后 ❌", {}, "error"},
        ClassifyCase{"cross only in an attribute", 0, "已处理", {{"note", "❌"}}, "info"},
        ClassifyCase{"level 3 with warning sign", 3, "⚠ x", {}, "warn"},
        ClassifyCase{"warn level", 4, "plain", {}, "warn"},
        ClassifyCase{"warn level keeps warn despite a cross", 4, "❌ boom", {}, "warn"},
        ClassifyCase{"level 7", 7, "plain", {}, "warn"},
        ClassifyCase{"error level", 8, "plain", {}, "error"},
        ClassifyCase{"above error", 12, "✅", {}, "error"}));

struct TextCase {
  const char* name;
  std::string msg;
  std::vector<log::Attr> attrs;
  std::string want;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class TextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextTest, FormatsAndCutsTheMessage) {
  const TextCase& c = GetParam();
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto hub = NewHub(clock);
  Emit(*hub, log::Level::kInfo, c.msg, c.attrs);
  std::optional<Entry> e = OnlyEntry(*hub);
  ASSERT_TRUE(e.has_value());
  // Compared first, so that a cut at the wrong byte shows up as two numbers and not only as two
  // texts of 8 KB.
  EXPECT_EQ(e->Msg.size(), c.want.size());
  EXPECT_EQ(e->Msg, c.want);
}

// Spelled out here and not taken from kCutMarker, so changing that constant fails the cut rows.
const std::string kMarker = "…（超长截断）";

// Attributes follow the message as " key=value" in the order given. Values are not quoted, so "/a
// b" keeps its bare blank and a line cannot be reliably split back into its attributes.
INSTANTIATE_TEST_SUITE_P(
    Format, TextTest,
    ::testing::Values(
        TextCase{"no attributes", "已添加目录 /v", {}, "已添加目录 /v"},
        TextCase{"attributes in order, default forms",
                 "已索引",
                 {{"path", "/a b"}, {"files", 12}, {"took", 1500ms}, {"ok", true}, {"ratio", 0.5}},
                 "已索引 path=/a b files=12 took=1.5s ok=true ratio=0.5"},
        TextCase{"lazy value resolved",
                 "x",
                 {{"n", log::Value::Lazy([] { return log::Value(7); })}},
                 "x n=7"},
        TextCase{"group value", "x", {log::Group("db", {{"reads", 3}, {"writes", 1}})}, "x db=[reads=3 writes=1]"}));

// The limit counts bytes, and a cut never leaves part of a UTF-8 character. "中" takes 3 bytes:
// after 8191 letters only its first byte fits within 8192, so the whole character goes; after 8189
// letters it ends exactly at 8192 and stays. In an over-long text an invalid byte before the cut
// ends the kept part there, hence "ab". The limit applies after the attributes are added: 8190
// letters plus " k=v" make 8194 bytes, which keeps " k".
INSTANTIATE_TEST_SUITE_P(
    Cut, TextTest,
    ::testing::Values(
        TextCase{"exactly 8192 bytes stay whole", std::string(8192, 'a'), {}, std::string(8192, 'a')},
        TextCase{"one byte over", std::string(8193, 'a'), {}, std::string(8192, 'a') + kMarker},
        TextCase{"three-byte character cut after its first byte",
                 std::string(8191, 'a') + "中x", {}, std::string(8191, 'a') + kMarker},
        TextCase{"three-byte character cut after its second byte",
                 std::string(8190, 'a') + "中x", {}, std::string(8190, 'a') + kMarker},
        TextCase{"three-byte character ending at the cut",
                 std::string(8189, 'a') + "中x", {}, std::string(8189, 'a') + "中" + kMarker},
        TextCase{"four-byte character cut after three bytes",
                 std::string(8189, 'a') + "😀x", {}, std::string(8189, 'a') + kMarker},
        TextCase{"a real U+FFFD is a character", std::string(8189, 'a') + "\xEF\xBF\xBDx", {},
                 std::string(8189, 'a') + "\xEF\xBF\xBD" + kMarker},
        TextCase{"invalid byte before the cut", "ab\xFF" + std::string(9000, 'c'), {}, "ab" + kMarker},
        TextCase{"attributes count toward the limit", std::string(8190, 'a'), {{"k", "v"}},
                 std::string(8190, 'a') + " k" + kMarker}));

TEST(HubTest, TakesTheRecordTimeOrTheClockWhenItIsZero) {
  SimulatedClock clock{FromMillis(1111)};
  auto hub = NewHub(clock);
  Emit(*hub, log::Level::kInfo, "stamped", {}, testing::kSomeTimeMs);
  Emit(*hub, log::Level::kInfo, "unstamped", {}, 0);
  Page page = hub->Query({});
  ASSERT_EQ(page.Logs.size(), 2u);
  // Pages list the newest first, so index 0 is the unstamped record, which took the clock's 1111.
  EXPECT_EQ(page.Logs[0].Ts, 1111);
  EXPECT_EQ(page.Logs[1].Ts, testing::kSomeTimeMs);
}

TEST(HubTest, BoundAttributesAndGroupsNeverReachTheEngineLog) {
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto hub = NewHub(clock);
  log::Logger logger(hub);
  // With and WithGroup both hand back the hub, so "req" is lost and "k" gets no group prefix; only
  // attributes passed with the call itself remain.
  logger.With({{"req", "r1"}}).WithGroup("g").Info("hello", {{"k", 1}});
  // If this record entered, OnlyEntry would report a second entry.
  logger.Debug("not kept");
  std::optional<Entry> e = OnlyEntry(*hub);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Msg, "hello k=1");
  EXPECT_EQ(e->Seq, 1);
}

TEST(HubTest, BootSeqIsZeroUntilTheFirstEntry) {
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto hub = NewHub(clock);
  Page empty = hub->Query({});
  EXPECT_EQ(empty.BootSeq, 0);
  EXPECT_TRUE(empty.Logs.empty());
  EXPECT_FALSE(empty.Persisted);
  Info(*hub, "a");
  Info(*hub, "b");
  // Still the number of "a"; the second entry does not move it.
  EXPECT_EQ(hub->Query({}).BootSeq, 1);
}

TEST(HubTest, RingKeepsTheNewest2000) {
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto hub = NewHub(clock);
  // One entry more than the ring holds, so number 1 is pushed out.
  for (int i = 1; i <= 2001; ++i) Info(*hub, Sprintf("m%d", i));
  Page page = hub->Query({.Limit = 1000});
  EXPECT_EQ(page.Total, 2000);
  EXPECT_EQ(page.Logs.front().Seq, 2001);
  // A page holds at most 1000 entries, so the oldest is reached by offset: skipping 1999 passes
  // 2001 down to 3 and leaves 2.
  Page oldest = hub->Query({.Limit = 1, .Offset = 1999});
  ASSERT_EQ(oldest.Logs.size(), 1u);
  EXPECT_EQ(oldest.Logs[0].Seq, 2);
  EXPECT_EQ(oldest.Logs[0].Msg, "m2");
}

struct PageCase {
  const char* name;
  int limit;
  int offset;
  size_t want_size;
  int64_t want_first;  // 0 when the page is empty
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

class MemoryPagingTest : public ::testing::TestWithParam<PageCase> {};

// 1500 entries numbered 1 to 1500.
TEST_P(MemoryPagingTest, CutsPagesFromTheNewest) {
  const PageCase& c = GetParam();
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto hub = NewHub(clock);
  for (int i = 0; i < 1500; ++i) Info(*hub, "x");
  Page page = hub->Query({.Limit = c.limit, .Offset = c.offset});
  EXPECT_EQ(page.Total, 1500);
  ASSERT_EQ(page.Logs.size(), c.want_size);
  // front() and back() on an empty vector are undefined, so an empty page ends the test here.
  if (c.want_size == 0) return;
  EXPECT_EQ(page.Logs.front().Seq, c.want_first);
  // Numbers fall by one per entry without gaps: a page of 10 that starts at 1495 must end at 1486.
  EXPECT_EQ(page.Logs.back().Seq, c.want_first - static_cast<int64_t>(c.want_size) + 1);
}

// The third and fourth columns are the expected size and first number. Offset 1495 leaves only 5
// of the 1500 entries, numbers 5 to 1; offset 1500 leaves none, though Total still counts them
// all.
const PageCase kPageCases[] = {
    {"limit 0 means 200", 0, 0, 200, 1500},
    {"negative limit means 200", -5, 0, 200, 1500},
    {"limit above 1000 means 1000", 5000, 0, 1000, 1500},
    {"limit 1000", 1000, 0, 1000, 1500},
    {"negative offset acts as 0", 10, -3, 10, 1500},
    {"offset skips the newest", 10, 5, 10, 1495},
    {"last partial page", 10, 1495, 5, 5},
    {"offset at the end", 10, 1500, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Bounds, MemoryPagingTest, ::testing::ValuesIn(kPageCases));

// Messages 1..9 cycle through error, warn, info; those with an odd number
// mention "disk".
std::shared_ptr<Hub> MixedHub(SimulatedClock& clock) {
  auto hub = NewHub(clock);
  const log::Level levels[] = {log::Level::kError, log::Level::kWarn, log::Level::kInfo};
  for (int i = 1; i <= 9; ++i) {
    // Gives errors 1, 4, 7, warnings 2, 5, 8 and infos 3, 6, 9; the expected lists below depend on
    // this layout.
    Emit(*hub, levels[(i - 1) % 3], i % 2 == 1 ? Sprintf("%d disk", i) : Sprintf("%d net", i));
  }
  return hub;
}

TEST(HubQueryTest, CountsEveryLevelWhileListingOnlySome) {
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto hub = MixedHub(clock);
  // Odd numbers: 1 error, 3 info, 5 warn, 7 error, 9 info; since 1 drops 1.
  Page page = hub->Query({.Levels = {"error"}, .Q = "DISK", .SinceSeq = 1});
  // Of the errors 1, 4 and 7, number 4 says "net" and 1 is not above SinceSeq.
  EXPECT_THAT(Seqs(page), ElementsAre(7));
  EXPECT_EQ(page.Total, 1);
  // Counts leave out only the level part of the filter; text and SinceSeq still apply. That keeps
  // 3, 5, 7 and 9: one error, two infos and one warning.
  EXPECT_EQ(page.Counts, (std::map<std::string, int64_t>{{"error", 1}, {"info", 2}, {"warn", 1}}));

  Page two = hub->Query({.Levels = {"warn", "info"}});
  EXPECT_THAT(Seqs(two), ElementsAre(9, 8, 6, 5, 3, 2));
  // Errors are counted although they were not asked for, so the counts do not change with the
  // levels selected.
  EXPECT_EQ(two.Counts, (std::map<std::string, int64_t>{{"error", 3}, {"info", 3}, {"warn", 3}}));
}

TEST(HubQueryTest, LevelsWithoutEntriesAreMissingFromCounts) {
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto hub = NewHub(clock);
  Info(*hub, "a");
  // QueryRing creates a level's count at its first match, so a reader of the page must take a
  // missing level as zero.
  EXPECT_EQ(hub->Query({}).Counts, (std::map<std::string, int64_t>{{"info", 1}}));
}

TEST(HubQueryTest, SinceTheNewestNumberGivesNothing) {
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto hub = MixedHub(clock);
  // The bound is exclusive: a reader that passes the last number it has seen gets only newer
  // entries, and 9 is the newest here. The counts obey it as well and come back empty.
  Page page = hub->Query({.SinceSeq = 9});
  EXPECT_TRUE(page.Logs.empty());
  EXPECT_EQ(page.Total, 0);
  EXPECT_TRUE(page.Counts.empty());
}

TEST(HubQueryTest, TextMatchesRegardlessOfCaseAndKeepsBlanks) {
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto hub = NewHub(clock);
  // The entries get numbers 1 to 6 in this order, and the expected lists below use those numbers,
  // newest first.
  for (const char* msg : {"Task done", "ALL DONE", "lead", "  lead", "ÉTÉ chaud", "été"}) {
    Info(*hub, msg);
  }
  struct Case {
    const char* q;
    std::vector<int64_t> want;
  };
  // The blank in " lead" is part of the search, so it finds only 4 and not the bare "lead" of 3.
  // The "été" rows show that case is ignored beyond ASCII, in the query as well as in the message.
  const Case cases[] = {
      {"DONE", {2, 1}}, {"done", {2, 1}}, {" lead", {4}}, {"été", {6, 5}}, {"ÉTÉ", {6, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(Seqs(hub->Query({.Q = c.q})), c.want);
  }
}

TEST(HubLifecycleTest, AfterCloseRecordsAreIgnoredAndTheRingStays) {
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto hub = NewHub(clock);
  Info(*hub, "before");
  // Closing a hub that was never attached succeeds too.
  ASSERT_TRUE(hub->Close().has_value());
  Info(*hub, "after");
  Page page = hub->Query({});
  // The late record gets neither a place nor a number, while what was in the ring can still be
  // read.
  EXPECT_THAT(Seqs(page), ElementsAre(1));
  EXPECT_EQ(page.Logs[0].Msg, "before");
  EXPECT_FALSE(page.Persisted);
  EXPECT_TRUE(hub->Close().has_value());
}

TEST(HubLifecycleTest, ClearInMemoryKeepsTheNumbering) {
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto hub = NewHub(clock);
  Info(*hub, "a");
  Info(*hub, "b");
  ASSERT_TRUE(hub->Clear().has_value());
  Page cleared = hub->Query({});
  EXPECT_TRUE(cleared.Logs.empty());
  // The first number of the run stays 1 even though entry 1 itself is gone.
  EXPECT_EQ(cleared.BootSeq, 1);
  Info(*hub, "c");
  // The numbering goes on at 3. Starting again at 1 would hide new entries from a reader that asks
  // for numbers above the last one it saw.
  EXPECT_THAT(Seqs(hub->Query({})), ElementsAre(3));
}

class ExportTest : public ::testing::Test {
 private:
  // A member, so the zone is set before the test body runs; the expected times are local and would
  // otherwise depend on the machine.
  testsupport::ScopedTZ tz_{"Asia/Shanghai"};
};

TEST_F(ExportTest, WritesMatchingLinesOldestFirstInLocalTime) {
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto hub = NewHub(clock);
  // 2023-11-14 22:13:20.123 UTC is 2023-11-15 06:13:20 in Shanghai.
  Emit(*hub, log::Level::kError, "坏了", {}, testing::kSomeTimeMs);
  // A line break inside a message is written as it is, so one entry can fill several lines of the
  // export.
  Emit(*hub, log::Level::kWarn, "两行\n第二行", {}, testing::kSomeTimeMs + 1000);
  Emit(*hub, log::Level::kInfo, "好了", {}, testing::kSomeTimeMs + 61000);
  // Level 2 is filed as info, so it is exported under the same label as the entry before it.
  Emit(*hub, static_cast<log::Level>(2), "中间级别", {}, testing::kSomeTimeMs + 3600000);
  log::StringWriter out;
  // Limit and Offset are set only to show that they have no effect: all four entries are written.
  ASSERT_TRUE(hub->Export(out, {.Limit = 1, .Offset = 2}).has_value());
  EXPECT_EQ(out.Contents(),
            "2023-11-15 06:13:20 [错误] 坏了\n"
            "2023-11-15 06:13:21 [警告] 两行\n第二行\n"
            "2023-11-15 06:14:21 [信息] 好了\n"
            "2023-11-15 07:13:20 [信息] 中间级别\n");

  log::StringWriter errors_only;
  // The level part of the filter does apply to an export.
  ASSERT_TRUE(hub->Export(errors_only, {.Levels = {"error"}}).has_value());
  EXPECT_EQ(errors_only.Contents(), "2023-11-15 06:13:20 [错误] 坏了\n");
}

TEST(PageJsonTest, UsesTheKeysOfTheAdminApi) {
  Page page;
  page.Logs.push_back({3, 1700000000123, "warn", "⚠️ x"});
  page.Total = 1;
  page.Counts = {{"warn", 1}};
  page.BootSeq = 2;
  page.Persisted = true;
  auto text = json::Marshal(page);
  ASSERT_TRUE(text.has_value());
  // Comparing the whole text also fixes the order of the keys and that the sign is written as
  // itself and not as an escape.
  EXPECT_EQ(*text,
            R"({"logs":[{"seq":3,"ts":1700000000123,"level":"warn","msg":"⚠️ x"}],"total":1,)"
            R"("counts":{"warn":1},"boot_seq":2,"persisted":true})");
  // A page without entries must still give [] and {} and not null or missing keys, so a client can
  // loop over both without a check.
  EXPECT_EQ(*json::Marshal(Page{}), R"({"logs":[],"total":0,"counts":{},"boot_seq":0,"persisted":false})");
}

}  // namespace
}  // namespace tavik::logstore
