/*
 * Transcribes a WAV of any length by cutting its samples into fixed-size chunks and starting the
 * program once for each, one after another. Opening the file, checking its format and making the
 * work directory come first, so a bad input fails before a program starts. Each run yields at most
 * one text, and a running sample count gives it its times in the whole recording. An error at any
 * step drops the segments gathered so far.
 */
#include "asr/streaming.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <span>

#include <optional>
#include <utility>
#include <vector>

#include "asr/line_reader.h"
#include "asr/pcm_wav.h"
#include "asr/sherpa.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/temp_dir.h"
#include "platform/json/parse.h"
#include "platform/process/process.h"

namespace tavik::asr {
namespace {

constexpr size_t kMaxStreamingLine = 4 * 1024 * 1024;

// A fresh directory "asr-chunks-XXXXXX" inside `parent`, removed with its
// content on every way out of the transcription. Its failure reads as the
// mkdir it is, naming the pattern.
Result<TempDir> MakeWorkDir(const std::string& parent) {
  Result<TempDir> dir = TempDir::Make(parent, "asr-chunks-");
  if (!dir) {
    return Fail(Error::FromErrno("mkdir", path::Join(parent, "asr-chunks-XXXXXX"), dir.error().code().value()));
  }
  return dir;
}

}  // namespace

namespace internal {

Result<std::string> parseStreamingOutput(std::string_view output) {
  std::optional<std::string> text;
  LineReader lines(output, kMaxStreamingLine);
  while (std::optional<std::string_view> raw = lines.Next()) {
    std::string_view line = strings::TrimSpace(*raw);
    if (!line.starts_with('{')) continue;
    // The program's texts are not ours to reject for a bad byte.
    Result<json::Value> v = json::Parse(line, {.allow_invalid_utf8 = true});
    if (!v || !v->is_object()) continue;
    const json::Value* t = v->Find("text");
    if (t == nullptr || !t->is_string()) continue;
    // Tests the optional, not the text, so an empty first result counts too: {"text": ""} followed
    // by {"text": "a"} fails.
    if (text) return Fail("streaming CLI 返回多条结果，期望单个 WAV");
    text = std::string(strings::TrimSpace(*t->if_string()));
  }
  // Has to come before the missing-result check, or an over-long line would be reported as no
  // result; a text found earlier is dropped.
  if (lines.too_long()) return Fail(ErrLineTooLong);
  if (!text) return Fail("streaming CLI 缺少 JSON 转写结果（不能解析为离线 VAD 输出）");
  return std::move(*text);
}

}  // namespace internal

Result<std::vector<Segment>> Sherpa::transcribeStreaming(const std::string& wav_path,
                                                         const Context& ctx) const {
  Result<internal::InputFile> file = internal::InputFile::Open(wav_path);
  if (!file) return Fail(file.error());
  Result<internal::PCMStream> pcm = internal::pcmWAV(*file);
  if (!pcm) return Fail(pcm.error());
  Result<TempDir> work = MakeWorkDir(path::Dir(wav_path));
  if (!work) return Fail(work.error());
  const std::string chunk_path = path::Join(work->path(), "chunk.wav");

  std::vector<Segment> segments;
  std::vector<char> buffer(kStreamingChunkBytes);
  uint64_t samples_done = 0;
  while (true) {
    if (std::optional<Error> stop = ctx.Err()) return Fail(*stop);
    Result<size_t> n = pcm->ReadFull(buffer);
    if (!n) return Fail(n.error());
    if (*n == 0) return segments;
    if (*n % 2 != 0) return Fail("WAV PCM 长度不是完整采样");
    const std::string_view chunk(buffer.data(), *n);
    // Each chunk overwrites the one before; the run that read it has ended by now.
    if (Result<void> r = internal::writePCMChunk(chunk_path, chunk); !r) return Fail(r.error());

    // Combined output puts standard error into stdout_text, so a failure message can quote it.
    process::Command cmd{.program = Bin, .args = modelArgs(), .output = process::Output::kCombined};
    cmd.args.push_back("--left-padding=0");
    cmd.args.push_back("--");
    cmd.args.push_back(chunk_path);
    process::Outcome out = process::Run(cmd, ctx);
    if (out.error) {
      // A cancelled run also ends in an error, so the context is asked first and the caller gets
      // the cancellation.
      if (std::optional<Error> stop = ctx.Err()) return Fail(*stop);
      return Fail(Errorf("streaming sherpa-onnx: %w: %.2000s", *out.error, out.stdout_text));
    }
    Result<std::string> text = internal::parseStreamingOutput(out.stdout_text);
    if (!text) return Fail(text.error());

    // Two bytes make a sample: chunks of 960000, 960000 and 160000 bytes move the count to 480000,
    // 960000 and 1040000, so the third segment runs from 60 to 65 seconds.
    const uint64_t samples_after = samples_done + *n / 2;
    if (!text->empty()) {
      segments.push_back(Segment{.Start = static_cast<double>(samples_done) / 16000,
                                 .End = static_cast<double>(samples_after) / 16000,
                                 .Text = std::move(*text)});
    }
    // Advances for a chunk without text as well, or later segments would start too early.
    samples_done = samples_after;
  }
}

}  // namespace tavik::asr
