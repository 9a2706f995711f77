// Test material for the in-process recogniser: the real silero VAD model,
// its copy with the other tensor layout, a SenseVoice-shaped model, and
// speech from espeak-ng with silences of known length. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "asr/test_support.h"
#include "base/error.h"
#include "base/format.h"
#include "platform/ort/testing/make_model.h"

namespace tavik::asr::testing_support {

// The stock silero v4 model that the setup script fetches.
inline Result<std::string> StockVad() {
  std::string path = std::string(TAVIK_SOURCE_DIR) + "/.deps/silero_vad_legacy.onnx";
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
    return path;
  }
  return Fail(path + " is missing: run scripts/setup (it fetches the silero VAD test model)");
}

// The stock model with inputs "x", "h", "c" and outputs "prob", "new_h", "new_c".
inline Result<std::string> RenamedVad() {
  Result<std::string> stock = StockVad();
  if (!stock) return stock;
  Result<ort::testing::GeneratedModel> m = ort::testing::MakeModel(
      std::string(TAVIK_SOURCE_DIR) + "/src/asr/testdata/silero_renamed.py", {*stock});
  if (!m) return Fail(m.error());
  return m->path;
}

// A model with the SenseVoice interface (see testdata/sensevoice_model.py);
// `args` are its KEY=VALUE metadata overrides and --rename/--int64 interface
// changes. Its tokens.txt is dir + "/tokens.txt".
inline Result<ort::testing::GeneratedModel> SenseVoiceModel(
    const std::vector<std::string>& args = {}) {
  return ort::testing::MakeModel(
      std::string(TAVIK_SOURCE_DIR) + "/src/asr/testdata/sensevoice_model.py", args);
}

// What a command printed, or an error naming it.
inline Result<std::string> Output(const std::string& command) {
  std::FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return Fail("popen " + command);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) return Fail("failed: " + command);
  return out;
}

struct Silence {
  double seconds;
};
using SpeechPart = std::variant<Silence, std::string>;

// A 16 kHz mono 16-bit WAV file and, for every spoken part, where its sound
// lies in seconds, as sox finds it (the part's leading and trailing silence
// cut off at 1% of full scale).
struct SpeechFile {
  std::string path;
  int64_t samples = 0;
  std::vector<std::pair<double, double>> speech;
};

// The parts one after another: silences of exactly their length and
// sentences spoken by espeak-ng, trimmed to their sound.
inline Result<SpeechFile> MakeSpeech(const ScratchDir& dir, const std::vector<SpeechPart>& parts) {
  for (const char* program : {"espeak-ng", "sox", "soxi"}) {
    if (!HaveProgram(program)) {
      return Fail(Sprintf("%s is missing: the speech fixtures need espeak-ng and sox", program));
    }
  }
  SpeechFile out;
  out.path = dir.File("speech.wav");
  std::string inputs;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string part = dir.File(Sprintf("part%d.wav", i));
    std::string make;
    if (const auto* s = std::get_if<Silence>(&parts[i])) {
      make = Sprintf("sox -n -r 16000 -c 1 -b 16 %s trim 0 %.4f", ShellQuote(part), s->seconds);
    } else {
      const std::string raw = dir.File(Sprintf("part%d-raw.wav", i));
      make = Sprintf("espeak-ng -v en -s 150 -w %s %s && sox %s -r 16000 -c 1 -b 16 %s "
                     "silence 1 0.01 1%% reverse silence 1 0.01 1%% reverse",
                     ShellQuote(raw), ShellQuote(std::get<std::string>(parts[i])),
                     ShellQuote(raw), ShellQuote(part));
    }
    if (!Run(make + " 2>/dev/null")) return Fail("failed: " + make);
    Result<std::string> count = Output("soxi -s " + ShellQuote(part));
    if (!count) return Fail(count.error());
    const int64_t n = std::stoll(*count);
    if (std::holds_alternative<std::string>(parts[i])) {
      out.speech.emplace_back(static_cast<double>(out.samples) / 16000,
                              static_cast<double>(out.samples + n) / 16000);
    }
    out.samples += n;
    inputs += " " + ShellQuote(part);
  }
  const std::string join = "sox" + inputs + " " + ShellQuote(out.path);
  if (!Run(join)) return Fail("failed: " + join);
  return out;
}

// Two sentences, each between long enough silences to stand alone.
inline Result<SpeechFile> TwoSentences(const ScratchDir& dir) {
  return MakeSpeech(dir, {Silence{1.0}, std::string("the quick brown fox jumps over the lazy dog"),
                          Silence{1.5}, std::string("please call me back tomorrow morning"),
                          Silence{0.8}});
}

}  // namespace tavik::asr::testing_support
