/*
 * Checks the formatter with explicit offsets from a table, and the local variant under zones set
 * by ScopedTZ. Both use the same two instants, one in May and one in January.
 */
#include "base/time_format.h"

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process_state.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2024-05-01T02:03:04Z, and 2024-01-01T00:00:00Z.
const system_clock::time_point kMay = system_clock::time_point(1714528984s);
const system_clock::time_point kJan = system_clock::time_point(1704067200s);

TEST(TimeFormatTest, WritesOffsetOrZ) {
  struct Case {
    system_clock::time_point t;
    std::chrono::seconds offset;
    std::string want;
  };
  // Worked rows: 59 s plus an offset of 5:45:30 carries into the next minute, so the clock reads
  // 05:46:29 while the offset is cut to +05:45. And -500 ms floors to -1 s, the last second of
  // 1969, where truncation would give 1970.
  const Case cases[] = {
      {kMay, 0s, "2024-05-01T02:03:04Z"},
      {kMay + 999ms, 0s, "2024-05-01T02:03:04Z"},
      {kMay, 8h, "2024-05-01T10:03:04+08:00"},
      {kMay, -(3h + 30min), "2024-04-30T22:33:04-03:30"},
      {kJan, 1h, "2024-01-01T01:00:00+01:00"},
      {kJan, -1s, "2023-12-31T23:59:59+00:00"},  // under a minute: written as zero
      {kJan + 59s, 5h + 45min + 30s, "2024-01-01T05:46:29+05:45"},
      {system_clock::time_point(-500ms), 0s, "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRFC3339(c.t, c.offset), c.want);
  }
}

using testsupport::ScopedTZ;

TEST(TimeFormatTest, LocalFollowsTheZoneAcrossDaylightSaving) {
  {
    ScopedTZ tz("Asia/Shanghai");
    EXPECT_EQ(FormatRFC3339Local(kMay), "2024-05-01T10:03:04+08:00");
  }
  {
    // One zone, two offsets: the offset has to be looked up for the instant being formatted, not
    // for today.
    ScopedTZ tz("Europe/Berlin");
    EXPECT_EQ(FormatRFC3339Local(kMay), "2024-05-01T04:03:04+02:00");
    EXPECT_EQ(FormatRFC3339Local(kJan), "2024-01-01T01:00:00+01:00");
  }
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(FormatRFC3339Local(kJan + 1500ms), "2024-01-01T00:00:01Z");
  }
}

}  // namespace
}  // namespace tavik
