/*
 * Joins the catalogue's videos with their source rows to find those still to be described.
 * PendingVideosAt does the work: it reads both lists, drops videos that are not indexed or already
 * have a finished source, and asks inRetryCooldown about failed ones. The two PendingVideos
 * overloads differ in where now comes from, and the time parsing serves the cooldown test alone.
 */
#include "vsx/pending.h"

#include <time.h>

#include <optional>

#include "db/sources.h"
#include "db/video.h"

namespace tavik::vsx {
namespace {

// Does no bounds check of its own; ParseLocalTime first makes sure the text is 19 characters long.
std::optional<int> Digits(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The catalogue stamps rows with SQLite's datetime('now', 'localtime'), so
// the text is read back in the same local time.
std::optional<std::chrono::system_clock::time_point> ParseLocalTime(std::string_view s) {
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  const auto year = Digits(s, 0, 4);
  const auto month = Digits(s, 5, 2);
  const auto day = Digits(s, 8, 2);
  const auto hour = Digits(s, 11, 2);
  const auto minute = Digits(s, 14, 2);
  const auto second = Digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The month is checked before DaysIn uses it as a table index.
  if (*month < 1 || *month > 12 || *day < 1 || *day > DaysIn(*month, *year) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // Lets mktime work out whether daylight saving time applied at that local time.
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

namespace internal {

bool inRetryCooldown(std::string_view updated_at, std::chrono::system_clock::time_point now,
                     Duration cooldown) {
  std::optional<std::chrono::system_clock::time_point> at = ParseLocalTime(updated_at);
  // An unreadable stamp counts as not cooling down, so the video is retried rather than held back.
  if (!at) return false;
  // Strictly less: 30 minutes after a failure, a 30-minute cooldown is over.
  return now - *at < cooldown;
}

Result<std::vector<db::Video>> PendingVideosAt(const db::DB& catalogue, Duration cooldown,
                                               std::chrono::system_clock::time_point now) {
  Result<std::vector<db::Video>> videos = catalogue.ListVideos();
  if (!videos) return Fail(videos.error());
  Result<std::map<std::string, db::Source>> sources = catalogue.SourcesByVideo();
  if (!sources) return Fail(sources.error());

  std::vector<db::Video> out;
  for (db::Video& v : *videos) {
    if (v.Status != db::kVideoDone) continue;
    // A video without a source row falls through to the push, and so does any state other than
    // done or a cooling failure.
    auto row = sources->find(v.ID);
    if (row != sources->end()) {
      const db::Source& s = row->second;
      if (s.Status == db::kSourceDone) continue;
      if (cooldown > Duration::zero() && s.Status == db::kSourceFailed &&
          inRetryCooldown(s.UpdatedAt, now, cooldown)) {
        continue;
      }
    }
    // The list is local, so rows are moved out of it; the order of ListVideos is kept.
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace internal

Result<std::vector<db::Video>> PendingVideos(const db::DB& catalogue, Duration cooldown,
                                             std::chrono::system_clock::time_point now) {
  return internal::PendingVideosAt(catalogue, cooldown, now);
}

Result<std::vector<db::Video>> PendingVideos(const db::DB& catalogue, Duration cooldown) {
  return internal::PendingVideosAt(catalogue, cooldown, std::chrono::system_clock::now());
}

}  // namespace tavik::vsx
