// Libraries for the frequent-clip and similarity tests: videos with
// hand-written source files of one scene, and their catalogue records.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "db/db.h"
#include "server/test_support.h"

namespace tavik::server::testing {

// One `<shot>` element of the scene that AddVideo writes. The texts go into the XML as they stand,
// without escaping, so an ampersand must be given as `&amp;`. No member may be null, as AddVideo
// reads the first character of three of them to decide whether to write that child element.
struct ShotSpec {
  const char* id;
  double start;
  const char* action;
  const char* href = "";  // the first anchor; none when empty
  const char* dialogue = "";
};

// Writes the video's source file (one scene) and its records.
inline void AddVideo(const std::string& folder, uint64_t n, int64_t mtime, const std::vector<ShotSpec>& shots,
                     bool done = true, const std::string& title = "") {
  auto catalogue = Must(db::DB::Open(db::IndexDBPath(folder)));
  db::Video v = VideoAt(VideoID(n), Sprintf("%s/%d.mp4", folder, n));
  v.Mtime = mtime;
  Must(catalogue->UpsertVideo(v));
  std::string doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<vsx xmlns="https://tavik.dev/vsx/1" version="1" title="t" duration="100">
  <timeline>
    <scene id="s1">
)";
  for (const ShotSpec& s : shots) {
    // Each shot lasts 1 second whatever the gap to the next; a start of 2.5 is written as `2.50`.
    doc += Sprintf(R"(      <shot id="%s" start="%.2f" duration="1">)", s.id, s.start);
    if (*s.action) doc += Sprintf("<action>%s</action>", s.action);
    if (*s.dialogue) doc += Sprintf(R"(<dialogue speaker="narrator">%s</dialogue>)", s.dialogue);
    if (*s.href) doc += Sprintf(R"(<anchor role="first" href="%s"></anchor>)", s.href);
    doc += "</shot>\n";
  }
  doc += "    </scene>\n  </timeline>\n</vsx>\n";
  db::Source src;
  src.VideoID = v.ID;
  // The source file is written below in both cases; `done` changes the record's status alone.
  src.Status = std::string(done ? db::kSourceDone : db::kSourcePending);
  // Relative to the folder's `.tavik` directory, which the write below puts in front.
  src.Path = "sources/" + v.ID + ".vsx";
  src.Title = title;
  std::filesystem::create_directories(std::filesystem::path(folder) / ".tavik" / "sources");
  Must(WriteFile(folder + "/.tavik/" + src.Path, doc));
  Must(catalogue->UpsertSource(src));
  Must(catalogue->Close());
}

inline int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tavik::server::testing
