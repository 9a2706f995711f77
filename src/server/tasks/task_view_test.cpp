/*
 * Checks the task view against exact JSON, the time text across zones, the history record made
 * from a view, and the key by which equal tasks are merged. QueuedFolder and FinishedFile build
 * the sample tasks: the first leaves nearly everything unset, the second fills nearly everything.
 * Both go through ViewOf, and the results are compared whole, so a new, renamed or reordered JSON
 * field shows up as a failure here.
 */
#include "server/tasks/task_view.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "platform/json/record.h"

namespace tavik::server {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2024-05-01T06:00:00Z, from `date -u -d 2024-05-01T06:00:00 +%s`.
const system_clock::time_point kMay = system_clock::time_point(1714543200s);
// 2024-01-15T12:00:00Z.
const system_clock::time_point kJan = system_clock::time_point(1705320000s);

// locate_zone throws for a name the time zone database lacks, so these tests need that database on
// the machine.
const date::time_zone* Zone(const char* name) { return date::locate_zone(name); }

// A failed Marshal is reported here and gives empty text, so the caller's comparison fails as well
// instead of reading a missing value.
std::string ViewJSON(const TaskView& v) {
  Result<std::string> text = json::Marshal(v);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Report, Logs, StartedAt and FinishedAt stay unset, which leads to zero progress, a null log tail
// and no start or finish time.
Task QueuedFolder() {
  Task t;
  t.ID = "t3";
  t.Seq = 3;
  t.Kind = "folder";
  t.Folder = "/v";
  t.State = "queued";
  t.CreatedAt = kMay;
  return t;
}

// Force and Purged are set although the view has no field for them, so the golden text also shows
// that they stay out. The two files lie in different directories, and the last has a space in its
// name.
Task FinishedFile() {
  Task t;
  t.ID = "t7";
  t.Seq = 7;
  t.Kind = "file";
  t.Folder = "/v";
  t.Path = "/v/a/clip.mp4";
  t.NoVLM = true;
  t.Manual = true;
  t.WaitingIdle = true;
  t.Force = true;
  t.Purged = true;
  t.State = "failed";
  t.Err = "boom";
  // The elapsed time of 2,345,999,999 ns must come out as 2345 ms; rounding would give 2346.
  t.Report = Report{.Total = 3,
                    .Done = 1,
                    .Skipped = 1,
                    .Failed = 1,
                    .Elapsed = 2'345'999'999ns,
                    .Files = {{"/v/a/first.mp4", "done", ""}, {"/v/b/last one.mp4", "failed", "x"}}};
  for (int i = 1; i <= 25; ++i) t.Logs.push_back(Sprintf("l%d", i));
  // Parts of a second are dropped, not rounded: +900 ms still shows 14:00:00 and +1500 ms shows
  // 14:00:01 in Shanghai.
  t.CreatedAt = kMay + 900ms;
  t.StartedAt = kMay + 1500ms;
  t.FinishedAt = kMay + 123s;
  return t;
}

TEST(TaskViewTest, MatchesGoldenJSON) {
  struct Case {
    const char* name;
    Task task;
    std::string want;
  };
  Task describe;
  describe.ID = "t9";
  describe.Kind = "describe";
  describe.Folder = "/v";
  describe.VideoID = "abc";
  describe.Target = "x.mp4";
  describe.State = "running";
  describe.Report = Report{};
  // The report exists but its last file has no path, so current_file is empty and left out of the
  // JSON.
  describe.Report->Files = {{"", "done", ""}};
  const Case cases[] = {
      {"queued folder", QueuedFolder(),
       R"({"id":"t3","seq":3,"kind":"folder","folder":"/v","state":"queued","no_vlm":false,)"
       R"("progress":{"total":0,"done":0,"skipped":0,"failed":0},"logs_tail":null,)"
       R"("created_at":"2024-05-01T14:00:00+08:00"})"},
      {"finished file", FinishedFile(),
       R"({"id":"t7","seq":7,"kind":"file","folder":"/v","path":"/v/a/clip.mp4","state":"failed","no_vlm":true,)"
       R"("manual":true,"waiting_idle":true,"error":"boom",)"
       R"("progress":{"total":3,"done":1,"skipped":1,"failed":1,"elapsed_ms":2345,"current_file":"last one.mp4"},)"
       R"("logs_tail":["l6","l7","l8","l9","l10","l11","l12","l13","l14","l15","l16","l17","l18","l19","l20",)"
       R"("l21","l22","l23","l24","l25"],"created_at":"2024-05-01T14:00:00+08:00",)"
       R"("started_at":"2024-05-01T14:00:01+08:00","finished_at":"2024-05-01T14:02:03+08:00"})"},
      {"describe without seq or times", describe,
       R"({"id":"t9","kind":"describe","folder":"/v","video_id":"abc","target":"x.mp4","state":"running",)"
       R"("no_vlm":false,"progress":{"total":0,"done":0,"skipped":0,"failed":0},"logs_tail":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ViewJSON(ViewOf(c.task, Zone("Asia/Shanghai"))), c.want);
  }
}

TEST(TaskViewTest, TimesAreLocalWithTheirOffset) {
  struct Case {
    const date::time_zone* zone;
    system_clock::time_point t;
    std::string want;
  };
  // Berlin appears in winter and in summer to show that the offset follows the date. St. John's
  // has a negative offset with a half hour: 12:00 less 3:30 is 08:30.
  const Case cases[] = {
      {Zone("Asia/Shanghai"), kJan, "2024-01-15T20:00:00+08:00"},
      {Zone("Europe/Berlin"), kJan, "2024-01-15T13:00:00+01:00"},
      {Zone("Europe/Berlin"), kMay, "2024-05-01T08:00:00+02:00"},
      {Zone("America/St_Johns"), kJan, "2024-01-15T08:30:00-03:30"},
      {Zone("Etc/UTC"), kJan + 999ms, "2024-01-15T12:00:00Z"},
      {nullptr, kJan, "2024-01-15T12:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Task t = QueuedFolder();
    t.CreatedAt = c.t;
    EXPECT_EQ(ViewOf(t, c.zone).created_at, c.want);
  }
}

TEST(TaskViewTest, HistoryRecordKeepsTheViewAndItsTwentyLines) {
  history::Record want;
  want.Seq = 7;
  want.ID = "t7";
  want.Kind = "file";
  want.Folder = "/v";
  want.Path = "/v/a/clip.mp4";
  want.NoVLM = true;
  want.State = "failed";
  want.Error = "boom";
  want.Total = 3;
  want.Done = 1;
  want.Skipped = 1;
  want.Failed = 1;
  want.ElapsedMs = 2345;
  want.CurrentFile = "last one.mp4";
  // Of the lines l1 to l25 the first five are cut, so the record starts at l6.
  for (int i = 6; i <= 25; ++i) want.Logs.push_back(Sprintf("l%d", i));
  want.CreatedAt = "2024-05-01T14:00:00+08:00";
  want.StartedAt = "2024-05-01T14:00:01+08:00";
  want.FinishedAt = "2024-05-01T14:02:03+08:00";
  EXPECT_EQ(HistoryRecordOf(ViewOf(FinishedFile(), Zone("Asia/Shanghai"))), want);

  // A view without a log tail must leave the record's Logs empty, and unset times must stay empty
  // text.
  const history::Record empty = HistoryRecordOf(ViewOf(QueuedFolder(), Zone("Asia/Shanghai")));
  EXPECT_TRUE(empty.Logs.empty());
  EXPECT_EQ(empty.StartedAt, "");
  EXPECT_EQ(empty.FinishedAt, "");
}

TEST(TaskViewTest, DedupeKeyJoinsKindFolderPathVideoAndForce) {
  auto task = [](std::string kind, std::string folder, std::string path, std::string video, bool force) {
    Task t;
    t.Kind = std::move(kind);
    t.Folder = std::move(folder);
    t.Path = std::move(path);
    t.VideoID = std::move(video);
    t.Force = force;
    return t;
  };
  using namespace std::string_literals;
  struct Case {
    Task task;
    std::string want;
  };
  // Target, NoVLM and Manual differ from the plain describe task, yet the key must be the same:
  // these fields do not make a task a different one.
  Task describe_other_target = task("describe", "/v", "", "vid", false);
  describe_other_target.Target = "y.mp4";
  describe_other_target.NoVLM = true;
  describe_other_target.Manual = true;
  // The expected keys hold zero bytes, so they need the `s` suffix; as plain C strings they would
  // end at the first separator. Empty fields keep their separator, and "force" is added only for a
  // forced task.
  const Case cases[] = {
      {task("folder", "/v", "", "", false), "folder\0/v\0\0"s},
      {task("file", "/v", "/v/a.mp4", "", false), "file\0/v\0/v/a.mp4\0"s},
      {task("describe", "/v", "", "vid", false), "describe\0/v\0\0vid"s},
      {task("describe", "/v", "", "vid", true), "describe\0/v\0\0vid\0force"s},
      {describe_other_target, "describe\0/v\0\0vid"s},
      // The separators keep shifted fields apart.
      {task("file", "/v/a", ".mp4", "", false), "file\0/v/a\0.mp4\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task.Kind + " " + c.task.Path);
    EXPECT_EQ(DedupeKey(c.task), c.want);
  }
}

}  // namespace
}  // namespace tavik::server
