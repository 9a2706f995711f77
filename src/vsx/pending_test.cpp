/*
 * Checks the cooldown arithmetic on its own, then the choice of pending videos against a real
 * catalogue in a temporary directory. LocalText builds stamps in the catalogue's local-time format
 * for the first part. In the second, the catalogue keeps the rows and the test moves now forward
 * instead of waiting.
 */
#include "vsx/pending.h"

#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "db/db.h"
#include "tests/support/programs.h"

namespace tavik::vsx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using ::testing::ElementsAre;

// The local wall-clock text of `t`, as the catalogue stamps its rows.
std::string LocalText(Clock::time_point t) {
  const time_t tt = Clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  // tm counts years from 1900 and months from 0, hence the two additions.
  return Sprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
}

TEST(RetryCooldownTest, AFailureCoolsDownForLessThanTheCooldown) {
  // The text holds whole seconds, so the fraction is cut first; otherwise the checks one second
  // before and exactly at the limit would be off by it.
  const Clock::time_point failed = std::chrono::floor<std::chrono::seconds>(Clock::now());
  const std::string at = LocalText(failed);
  EXPECT_TRUE(internal::inRetryCooldown(at, failed + 10min, 30min));
  EXPECT_TRUE(internal::inRetryCooldown(at, failed + 30min - 1s, 30min));
  EXPECT_FALSE(internal::inRetryCooldown(at, failed + 30min, 30min));
  EXPECT_FALSE(internal::inRetryCooldown(at, failed + 1h, 30min));
  EXPECT_FALSE(internal::inRetryCooldown(at, failed + 1s, 0s));
}

TEST(RetryCooldownTest, AnUnreadableTimeNeverCoolsDown) {
  const Clock::time_point now = Clock::now();
  // The cooldown is about a hundred years, so a readable stamp would still be cooling and false
  // means the text was refused. The rows cover a wrong separator, missing or extra characters, and
  // fields out of range such as 30 February.
  for (std::string_view text : {"", "garbage", "2026-03-01T14:05:09", "2026-03-01 14:05",
                                "2026-02-30 10:00:00", "2026-13-01 10:00:00", "2026-03-01 24:00:00",
                                "2026-03-01 10:60:00", "2026-03-01 10:00:60", "2026-3-01 10:00:00",
                                "2026-03-01 10:00:00 "}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(internal::inRetryCooldown(text, now, 24h * 365 * 100));
  }
  // A leap day is a real day.
  EXPECT_TRUE(internal::inRetryCooldown("2024-02-29 12:00:00", now, 24h * 365 * 100));
}

db::Video MakePendingVideo(char fill, std::string_view status) {
  db::Video v;
  // Repeating one character makes the id order follow fill, and lets the test tell videos apart by
  // the first character.
  v.ID = std::string(64, fill);
  v.Filepath = std::string("/media/") + fill + ".mp4";
  v.Filename = std::string(1, fill) + ".mp4";
  v.Duration = 8;
  v.Status = std::string(status);
  return v;
}

TEST(PendingVideosTest, KeepsDoneVideosWithoutAFinishedOrCoolingSourceFile) {
  testsupport::TempDir dir;
  auto catalogue = db::DB::Open(dir.Join("index.db"));
  ASSERT_TRUE(catalogue) << catalogue.error().message();
  db::DB& cat = **catalogue;
  struct Row {
    char fill;
    std::string_view video_status;
    std::string_view source_status;  // empty: no source row
  };
  // Inserted out of id order, so the expected lists also check the sorting by id.
  const Row rows[] = {
      {'f', "done", "failed"},     // failed just now
      {'a', "done", ""},           // never described
      {'b', "done", "done"},       // described
      {'c', "done", "running"},    // an attempt that never finished
      {'d', "analyzing", ""},      // not fully indexed
      {'e', "failed", "failed"},   // indexing failed
      {'9', "done", "pending"},    // any other state counts as pending
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(cat.UpsertVideo(MakePendingVideo(r.fill, r.video_status)).has_value());
    if (r.source_status.empty()) continue;
    db::Source s;
    s.VideoID = std::string(64, r.fill);
    s.Status = std::string(r.source_status);
    ASSERT_TRUE(cat.UpsertSource(s).has_value());
  }
  auto ids = [](const Result<std::vector<db::Video>>& r) {
    std::vector<char> out;
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return out;
    }
    for (const db::Video& v : *r) out.push_back(v.ID[0]);
    return out;
  };
  const Clock::time_point now = Clock::now();
  // Ten minutes on, f is still inside its 30-minute cooldown; an hour on, it is pending again. A
  // cooldown of 0 does not hold it back.
  EXPECT_THAT(ids(internal::PendingVideosAt(cat, 30min, now + 10min)), ElementsAre('9', 'a', 'c'));
  EXPECT_THAT(ids(internal::PendingVideosAt(cat, 30min, now + 1h)), ElementsAre('9', 'a', 'c', 'f'));
  EXPECT_THAT(ids(PendingVideos(cat, 0s)), ElementsAre('9', 'a', 'c', 'f'));
  EXPECT_THAT(ids(PendingVideos(cat, 30min)), ElementsAre('9', 'a', 'c'));
  Result<std::vector<db::Video>> full = PendingVideos(cat, 0s);
  ASSERT_TRUE(full.has_value());
  // Index 1 is a, after 9; the result carries the video's other fields and not just the id.
  EXPECT_EQ(full->at(1).Filepath, "/media/a.mp4");
}

}  // namespace
}  // namespace tavik::vsx
