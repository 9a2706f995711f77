// Source-file generation: one fully indexed video becomes a VSX document.
// The shots come from scene changes and the transcript, three stills per
// shot go to the vision model, and a text model outlines the whole video
// (title, characters, locations, props, scenes, speakers, a refined action
// per shot) and optionally answers an analysis framework.
//
//   vsx::Deps deps{.Media = media::New(), .VLM = vision, .LLM = text,
//                  .Framework = config::ResolveFramework(cfg.DescribeFramework,
//                                                        cfg.DescribeFrameworks)};
//   Result<vsx::Described> made = vsx::DescribeVideo(folder, video, segments, deps, ctx);
//   if (made) made->Save();   // validates, puts the stills in place, writes
//
// A run is sequential: one shot after another, then the outline, then the
// analysis. Its stills go to a stage directory of its own beside the
// anchors directory, which they replace only when the document is saved:
// until then the document saved before keeps the stills it names, whatever
// becomes of this run. Callers run at most one generation per video at a
// time (the last save would win); otherwise thread-compatible.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log_sink.h"
#include "base/temp_dir.h"
#include "config/records.h"
#include "db/segments.h"
#include "db/video.h"
#include "media/media.h"
#include "vlm/client.h"
#include "vsx/doc.h"

namespace tavik::vsx {

// The generator's collaborators, passed by value.
struct Deps {
  std::optional<media::Media> Media{};  // scene detection and stills; required
  vlm::Client VLM{};                    // describes the shots; required
  vlm::Client LLM{};                    // outline and analysis; the VLM when absent
  double SceneThreshold = 0;            // scene-change threshold; 0.3 when not above 0
  std::optional<config::DescribeFramework> Framework{};  // analysis, when set
  LogSink Logf{};  // progress and warning lines; nothing is logged when absent

  const vlm::Client& llm() const { return LLM.Enabled() ? LLM : VLM; }
  template <typename... Args>
  void logf(std::string_view format, const Args&... args) const {
    if (Logf) Logf(Sprintf(format, args...));
  }
};

class Described;

// The document of `video` (a catalogue row whose Status is "done") with its
// transcript `segments` in catalogue order; `folder` is the watched folder
// that holds the catalogue, as an absolute path (a relative one is refused).
//
// Hard failures, returned: a missing Media or VLM, a video not fully
// indexed, a relative folder, scene detection, a duration that gives no
// shot, the anchors directory, the context ending before a shot; also a
// vision service that gave no answer at all (time-out or no connection) to
// every request of three shots in a row, and a run in which every model
// request failed (the skeleton document would be taken for a finished one
// and never retried).
// Model replies that are errors or cannot be read only degrade the
// document, with a warning through Logf.
[[nodiscard]] Result<Described> DescribeVideo(std::string_view folder, const db::Video& video,
                                              std::span<const db::Segment> segments, const Deps& deps,
                                              const Context& ctx);

// The video id names the anchors directory that a run replaces, so only a
// content hash (64 lowercase hex digits) may do that; DescribeVideo refuses
// any other id before it touches anything.
bool IsContentHash(std::string_view id);

// A generated document with the stills its anchors name, which wait in
// "<sources>/<video id>_anchors.tmp-XXXXXX" and go with the object unless
// it is saved.
class Described {
 public:
  Doc doc;

  // Validates `doc` (its error unchanged, nothing touched), puts the stills
  // in the anchors directory's place (ExchangeInto: in one step where the
  // file system can; "vsx: 替换锚点目录: …"), then saves the document as
  // Doc::SaveFile does, with its errors and its result; when that fails the
  // previous stills are put back. The previous stills go once the document
  // is written. At most once.
  [[nodiscard]] Result<std::string> Save();

 private:
  friend Result<Described> DescribeVideo(std::string_view, const db::Video&, std::span<const db::Segment>,
                                         const Deps&, const Context&);
  Described(Doc d, std::string folder, std::string video_id, TempDir stage)
      : doc(std::move(d)), folder_(std::move(folder)), video_id_(std::move(video_id)), stage_(std::move(stage)) {}

  std::string folder_;
  std::string video_id_;
  TempDir stage_;  // the stills until Save
};

}  // namespace tavik::vsx
