// When a pass over a file redoes what: the resume rules of the per-file
// stages in one table, which the stages consult at each decision and the
// tests read to know what a pass must do.
//
//   ResumeFacts f{.force = opts.Force, .has_audio = probe.HasAudio, ...};
//   if (Decide(Work::kTranscribe, f)) ...
//
// Resume decisions rest on the data present, not on the video's status,
// except the two skips, which require "done". The vector stages always run
// when their engine is there and compute only the vectors the store lacks
// for the engine's model (the Backfill tests of embed_stages.cpp say
// whether any are lacking).
#pragma once

#include <array>
#include <string_view>

namespace tavik::indexer {

// What a pass knows about a file when it decides.
struct ResumeFacts {
  bool force = false;             // the Force option
  bool completed_in_run = false;  // this content reached "done" earlier in this run
  bool path_known = false;        // the path is linked to a video row
  bool content_known = false;     // a row holds this content
  bool status_done = false;       // that row's status is "done"
  bool unchanged = false;         // the path row's size and time equal the file's
  bool backfill_needed = false;   // some vector of a present engine is missing
  bool has_audio = false;         // the probe found a sound stream
  bool segments_stored = false;
  bool shots_stored = false;
  bool describer = false;         // a describer is there and enabled
  bool text_engine = false;
  bool visual_engine = false;
  bool audio_engine = false;      // a multimodal engine with shot audio on

  // Force applies to a content at most once per run.
  bool forced() const { return force && !completed_in_run; }
};

enum class Work {
  kFastSkip,         // skip before hashing: "（未变化，已索引）"
  kSameContentSkip,  // skip after hashing: "（相同内容，已索引）"
  kTranscribe,       // transcribe the sound track, replacing the segments
  kClearTranscript,  // drop the segments of a file without sound
  kBuildShots,       // new grid images and shots (dropping their vectors and frame rows)
  kDescribe,         // describe every shot without a description
  kEmbedText,        // text vectors of segments and described shots lacking one
  kEmbedVisual,      // picture vectors of grids or frames lacking one
  kEmbedAudio,       // audio vectors of shots lacking one
};

struct ResumeRule {
  Work work;
  std::string_view name;  // as tests print it
  bool (*when)(const ResumeFacts&);
};

inline constexpr std::array<ResumeRule, 9> kResumeRules = {{
    {Work::kFastSkip, "fast_skip",
     [](const ResumeFacts& f) {
       return !f.force && f.path_known && f.status_done && f.unchanged && !f.backfill_needed;
     }},
    {Work::kSameContentSkip, "same_content_skip",
     [](const ResumeFacts& f) {
       return f.content_known && !f.forced() && f.status_done &&
              (f.completed_in_run || !f.backfill_needed);
     }},
    {Work::kTranscribe, "transcribe",
     [](const ResumeFacts& f) { return f.has_audio && (f.forced() || !f.segments_stored); }},
    {Work::kClearTranscript, "clear_transcript",
     [](const ResumeFacts& f) { return !f.has_audio && (f.forced() || f.segments_stored); }},
    {Work::kBuildShots, "build_shots",
     [](const ResumeFacts& f) { return f.forced() || !f.shots_stored; }},
    {Work::kDescribe, "describe", [](const ResumeFacts& f) { return f.describer; }},
    {Work::kEmbedText, "embed_text", [](const ResumeFacts& f) { return f.text_engine; }},
    {Work::kEmbedVisual, "embed_visual", [](const ResumeFacts& f) { return f.visual_engine; }},
    {Work::kEmbedAudio, "embed_audio",
     [](const ResumeFacts& f) { return f.audio_engine && f.has_audio; }},
}};

// The table's answer for `work`.
constexpr bool Decide(Work work, const ResumeFacts& facts) {
  for (const ResumeRule& rule : kResumeRules) {
    if (rule.work == work) return rule.when(facts);
  }
  return false;
}

}  // namespace tavik::indexer
