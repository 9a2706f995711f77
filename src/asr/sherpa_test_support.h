// Test material for the sherpa-onnx engine: stand-in programs, a process
// environment of the test's own (HOME, so the data directory, and PATH),
// and 16 kHz mono speech made with espeak-ng and sox. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/process/process.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/process_state.h"
#include "tests/support/programs.h"

namespace tavik::asr::testing_support {

// What one run of a stand-in program does after logging its arguments.
struct FakeRun {
  std::string stdout_text = "";
  std::string stderr_text = "";
  int exit_code = 0;
  // Shell commands run before the output ("touch $D/started; sleep 600").
  // $D is the program's log directory.
  std::string script = "";
};

// A shell script standing in for a sherpa-onnx program. Run n (from 1)
// records its argument vector, keeps a copy of the file named by its last
// argument (the WAV or chunk it was given), then behaves as runs[n-1]; runs
// past the list repeat the last entry.
class FakeSherpa {
 public:
  FakeSherpa(const testsupport::TempDir& dir, std::string_view name, std::vector<FakeRun> runs)
      : log_dir_(dir.Join(std::string(name) + ".log")), path_(dir.Join(name)) {
    if (!MakeDirs(log_dir_)) ADD_FAILURE() << "mkdir " << log_dir_;
    for (size_t i = 0; i < runs.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      Write(Join(n + ".out"), runs[i].stdout_text);
      Write(Join(n + ".err"), runs[i].stderr_text);
      Write(Join(n + ".sh"), runs[i].script + "\n");
      Write(Join(n + ".code"), std::to_string(runs[i].exit_code));
    }
    const std::string script = Sprintf(
        "#!/bin/sh\n"
        "D=%s\n"
        "n=$(( $(cat \"$D/count\" 2>/dev/null || echo 0) + 1 ))\n"
        "echo $n > \"$D/count\"\n"
        "for a in \"$@\"; do printf '%%s\\0' \"$a\"; last=$a; done > \"$D/run-$n.args\"\n"
        "[ -f \"$last\" ] && cp \"$last\" \"$D/run-$n.input\"\n"
        "r=$n; [ \"$r\" -gt %d ] && r=%d\n"
        ". \"$D/$r.sh\"\n"
        "cat \"$D/$r.out\"\n"
        "cat \"$D/$r.err\" >&2\n"
        "exit $(cat \"$D/$r.code\")\n",
        ShellQuote(log_dir_), runs.size(), runs.size());
    if (!WriteFile(path_, script, 0755)) ADD_FAILURE() << "write " << path_;
  }

  const std::string& path() const { return path_; }
  const std::string& log_dir() const { return log_dir_; }

  // The argument vectors of the runs so far, in order.
  std::vector<std::vector<std::string>> Runs() const {
    std::vector<std::vector<std::string>> runs;
    for (int n = 1;; ++n) {
      Result<std::string> data = ReadFile(Join("run-" + std::to_string(n) + ".args"));
      if (!data) return runs;
      std::vector<std::string> args = strings::Split(*data, std::string_view("\0", 1));
      if (!args.empty() && args.back().empty()) args.pop_back();
      runs.push_back(std::move(args));
    }
  }
  // The copy of run n's last argument.
  std::string Input(int n) const { return Join("run-" + std::to_string(n) + ".input"); }

  static std::string ShellQuote(std::string_view s) {
    return "'" + strings::ReplaceAll(s, "'", "'\\''") + "'";
  }

 private:
  std::string Join(std::string_view name) const { return path::Join(log_dir_, name); }
  static void Write(const std::string& p, std::string_view data) {
    if (!WriteFile(p, data)) ADD_FAILURE() << "write " << p;
  }
  std::string log_dir_;
  std::string path_;
};

// The code under test reads HOME (the data directory) and PATH (program
// look-up) from the process; tests set them for their lifetime.
using testsupport::ScopedEnv;

// Runs a helper program to completion; its output on failure.
inline Result<std::string> RunTool(std::string_view name, std::vector<std::string> args) {
  Result<std::string> bin = testsupport::RequireProgram(name);
  if (!bin) return Fail(bin.error());
  process::Outcome out = process::Run({.program = *bin, .args = std::move(args)}, {});
  if (!out.ok()) {
    return Fail(Errorf("%s: %v\n%s", name, *out.error, out.stderr_text));
  }
  return out.stdout_text;
}

// espeak-ng's speech of `text` converted by sox to 16 kHz mono 16-bit PCM
// at `out`; with `seconds` > 0, padded with silence (or cut) to exactly
// that length.
inline Result<void> Speech16k(std::string_view text, const std::string& out, double seconds = 0) {
  Result<std::string> speech = testsupport::SpeechWav(text);
  if (!speech) return Fail(speech.error());
  std::vector<std::string> args = {*speech, "-r", "16000", "-c", "1", "-b", "16",
                                   "-e", "signed-integer", out};
  if (seconds > 0) {
    args.insert(args.end(), {"pad", "0", Sprintf("%v", seconds), "trim", "0", Sprintf("%v", seconds)});
  }
  if (Result<std::string> r = RunTool("sox", args); !r) return Fail(r.error());
  return {};
}

// The raw samples of a WAV file as sox decodes them.
inline Result<std::string> SoxRaw(const std::string& wav) {
  return RunTool("sox", {wav, "-t", "raw", "-"});
}

}  // namespace tavik::asr::testing_support
