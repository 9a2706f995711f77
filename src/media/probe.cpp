#include <charconv>
#include <cmath>

#include "base/format.h"
#include "media/internal/run.h"
#include "media/media.h"

namespace tavik::media {

namespace {

// The members of ffprobe's reply that the mapping reads; the rest is ignored.
struct ReplyStream {
  std::string codec_type;
  std::string codec_name;
  int width = 0;
  int height = 0;
  std::string duration;
};
BOOST_DESCRIBE_STRUCT(ReplyStream, (), (codec_type, codec_name, width, height, duration))

struct ReplyFormat {
  std::string duration;
};
BOOST_DESCRIBE_STRUCT(ReplyFormat, (), (duration))

struct Reply {
  ReplyFormat format;
  std::vector<ReplyStream> streams;
};
BOOST_DESCRIBE_STRUCT(Reply, (), (format, streams))

// Longer than any real video (about 115 days). A crafted file can claim
// anything, and the duration sizes the grid spans and is stored as JSON.
constexpr double kMaxDurationSec = 1e7;

// A decimal number; empty or unparsable text counts as 0 (ffprobe writes
// "N/A" or leaves the member out when it does not know), and so does a value
// that is not finite or longer than any video.
double ParseSeconds(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  if (!std::isfinite(v) || v > kMaxDurationSec) return 0;
  return v;
}

ProbeResult Map(const Reply& reply) {
  ProbeResult r;
  r.DurationSec = ParseSeconds(reply.format.duration);
  if (r.DurationSec == 0) {
    for (const ReplyStream& s : reply.streams) {
      if (s.codec_type == "video" && !s.duration.empty()) {
        r.DurationSec = ParseSeconds(s.duration);
        break;
      }
    }
  }
  // A video stream that names no codec is overwritten by a later one.
  for (const ReplyStream& s : reply.streams) {
    if (s.codec_type == "video" && r.VideoCodec.empty()) {
      r.Width = s.width;
      r.Height = s.height;
      r.VideoCodec = s.codec_name;
    }
  }
  for (const ReplyStream& s : reply.streams) {
    if (s.codec_type == "audio") {
      r.HasAudio = true;
      r.AudioCodec = s.codec_name;
      break;
    }
  }
  return r;
}

}  // namespace

json::FieldTable JsonFields(const ProbeResult*) {
  return {{"DurationSec", {.name = "duration_sec"}},
          {"Width", {.name = "width"}},
          {"Height", {.name = "height"}},
          {"VideoCodec", {.name = "video_codec"}},
          {"AudioCodec", {.name = "audio_codec", .omit_empty = true}},
          {"HasAudio", {.name = "has_audio"}}};
}

Result<std::string> ToJSON(const ProbeResult& r) {
  return json::Marshal(r, {.escape_html = true});
}

ProbeReply Media::Probe(const std::string& path, const Context& ctx) const {
  ProbeReply reply;
  auto input = internal::InputPath(path);
  if (!input) {
    reply.error = Errorf("ffprobe %s: %w", path, input.error());
    return reply;
  }
  process::Command cmd{.program = ProbeBin(),
                       .args = {"-v", "error", "-print_format", "json", "-show_format",
                                "-show_streams", "-protocol_whitelist",
                                std::string(internal::kProtocolWhitelist), "--", *input}};
  process::Outcome out = process::Run(cmd, ctx);
  if (!out.ok()) {
    reply.error = Errorf("ffprobe %s: %w", path, *out.error);
    return reply;
  }
  reply.raw = std::move(out.stdout_text);
  auto parsed = json::Unmarshal<Reply>(reply.raw);
  if (!parsed) {
    reply.error = Errorf("解析 ffprobe 输出: %w", parsed.error());
    return reply;
  }
  reply.result = Map(*parsed);
  if (!(reply.result.DurationSec > 0)) reply.error = Errorf("ffprobe 未取得 %s 的时长", path);
  return reply;
}

}  // namespace tavik::media
