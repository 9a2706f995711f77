#include "tests/support/programs.h"

#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/process/process.h"

namespace tavik::testsupport {

// The table turns a program into the package to install, as the names can differ: ffprobe comes
// from ffmpeg. A name not listed still gives an error, with a plain "install it" as the advice.
Result<std::string> RequireProgram(std::string_view name) {
  static const std::map<std::string_view, std::string_view> kPackages = {
      {"ffmpeg", "ffmpeg"},   {"ffprobe", "ffmpeg"}, {"espeak-ng", "espeak-ng"},
      {"sox", "sox"},         {"python3", "python3"}, {"xmllint", "libxml2-utils"},
      {"node", "nodejs"},
  };
  auto found = process::LookPath(name);
  if (found) return found;
  auto pkg = kPackages.find(name);
  return Fail(Errorf("test needs the program %s, which is not on PATH (%s; scripts/setup installs it): %w",
                     name, pkg == kPackages.end() ? std::string("install it")
                                                 : "apt-get install " + std::string(pkg->second),
                     found.error()));
}

std::string MustRun(const std::string& program, const std::vector<std::string>& args, const std::string& dir) {
  auto path = RequireProgram(program);
  // EXPECT is used because gtest's ASSERT macros can only return from void functions. The early
  // return keeps the missing path from being read, and the caller gets "".
  EXPECT_TRUE(path) << path.error().message();
  if (!path) return "";
  process::Outcome out =
      process::Run({.program = *path, .args = args, .dir = dir, .output = process::Output::kCombined}, {});
  // Standard error is merged into stdout_text, so the failure message shows both. The output is
  // returned even when the run failed.
  EXPECT_TRUE(out.ok()) << program << " " << strings::Join(args, " ") << ":\n" << out.stdout_text;
  return out.stdout_text;
}

namespace {

Result<void> RunPythonFrom(const std::string& dir, const std::string& script,
                           const std::vector<std::string>& args) {
  constexpr std::string_view kPython = "/usr/bin/python3";
  if (!std::filesystem::exists(kPython)) {
    return Fail(Errorf("test needs %s with numpy (apt-get install python3-numpy python3-pil)", kPython));
  }
  // The script comes first, then its arguments, as the interpreter expects. A relative script name
  // is looked up in `dir`, where the program runs.
  process::Command cmd{.program = std::string(kPython), .args = {script}, .dir = dir,
                       .output = process::Output::kCombined};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  process::Outcome out = process::Run(cmd, {});
  if (!out.ok()) return Fail(Errorf("%s %s: %v\n%s", kPython, script, *out.error, out.stdout_text));
  return {};
}

}  // namespace

Result<void> RunPython(const std::string& script, const std::vector<std::string>& args) {
  return RunPythonFrom("", script, args);
}

Result<void> RunPythonIn(const std::string& dir, std::string_view script) {
  if (auto w = WriteFile(path::Join(dir, "make.py"), script); !w) return w;
  // The bare file name is enough because Python starts in the directory the script was just
  // written to.
  return RunPythonFrom(dir, "make.py", {});
}

namespace {

tavik::TempDir MakeOrAbort() {
  Result<tavik::TempDir> dir =
      tavik::TempDir::Make(std::filesystem::canonical(std::filesystem::temp_directory_path()).string(), "tavik-test-");
  if (!dir) std::abort();  // no scratch space: nothing can run
  return std::move(*dir);
}

}  // namespace

TempDir::TempDir() : tavik::TempDir(MakeOrAbort()) {}

std::string ReadAll(const std::string& path) { return ReadFile(path).value_or(""); }

// For the name "tool" the files are tool, tool.args, tool.stdout and tool.stderr. The canned texts
// are printed with cat, so they need no shell quoting, while output.script goes in as it is and
// runs as shell code. The shell's process id, $$, gives each run its own temporary file. A run
// without arguments still creates an empty record.
FakeProgram::FakeProgram(const TempDir& dir, std::string_view name, const FakeOutput& output)
    : path_(dir.Join(name)), args_file_(dir.Join(std::string(name) + ".args")) {
  std::string out_file = dir.Join(std::string(name) + ".stdout");
  std::string err_file = dir.Join(std::string(name) + ".stderr");
  // Arguments are NUL-separated so that any byte but NUL survives, and
  // renamed into place whole: a test polling for them while the program
  // runs never reads the file between its creation and its writing.
  std::string script = Sprintf(
      "#!/bin/sh\n"
      "for a in \"$@\"; do printf '%%s\\0' \"$a\"; done > %s.$$\n"
      "mv -f %s.$$ %s\n"
      "%s\n"
      "cat %s\n"
      "cat %s >&2\n"
      "exit %d\n",
      Quote(args_file_), Quote(args_file_), Quote(args_file_), output.script, Quote(out_file), Quote(err_file),
      output.exit_code);
  // A test cannot go on without its program; failing loudly is the point.
  if (!WriteFile(out_file, output.stdout_text) || !WriteFile(err_file, output.stderr_text) ||
      !WriteFile(path_, script, 0755)) {
    std::abort();
  }
}

Result<std::vector<std::string>> FakeProgram::Args() const {
  auto data = ReadFile(args_file_);
  if (!data) return Fail(data.error());
  // The length is given because a view of the plain literal would stop at the NUL and be empty.
  std::vector<std::string> args = strings::Split(*data, std::string_view("\0", 1));
  // Each argument ends with a NUL, so the split leaves one empty piece at the end. For "a b", ""
  // and "c" it gives four pieces; only the last is dropped, and the real empty argument stays.
  if (!args.empty() && args.back().empty()) args.pop_back();
  return args;
}

}  // namespace tavik::testsupport
