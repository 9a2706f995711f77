// Outside programs that tests depend on, and scratch directories.
//
//   auto ffprobe = testsupport::RequireProgram("ffprobe");
//   ASSERT_TRUE(ffprobe) << ffprobe.error().message();   // fails, never skips
//   testsupport::TempDir dir;                              // removed at scope end
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/temp_dir.h"

namespace tavik::testsupport {

// The program's path on PATH, or an error naming the program and the Debian
// package that provides it, for the test to fail with.
[[nodiscard]] Result<std::string> RequireProgram(std::string_view name);

// Runs /usr/bin/python3 (Debian's, which has numpy and PIL; a python3 earlier
// on PATH may lack them) with `script` and `args`. Fails with the script's
// output when it exits other than 0.
[[nodiscard]] Result<void> RunPython(const std::string& script, const std::vector<std::string>& args);

// Writes the program text `script` to "make.py" in `dir` and runs it as
// RunPython does, in `dir`: for tests whose inputs (archives of every
// kind, hostile ones included) come from Python's own libraries.
[[nodiscard]] Result<void> RunPythonIn(const std::string& dir, std::string_view script);

// Runs `program` (looked up with RequireProgram) with `args` in `dir` ("" is
// the current one) and returns its standard output and error together. A
// program that is missing, fails to start or exits other than 0 fails the
// calling test with the command and its output.
std::string MustRun(const std::string& program, const std::vector<std::string>& args, const std::string& dir = "");

// The scratch directory of production code (base/temp_dir.h), made below
// the system's temporary directory at construction and removed with its
// contents when the object goes. Aborts when none can be made: no test can
// run without scratch space. One thread at a time.
class TempDir : public tavik::TempDir {
 public:
  TempDir();
  // Absolute and free of links, so it can be handed to code that requires
  // absolute paths and compared with paths the code resolves.
};

// The whole of a file's bytes; "" when it is missing or cannot be read, for
// tests that compare contents and fail on the comparison.
std::string ReadAll(const std::string& path);

// An executable stand-in for an outside program, for tests of the exact
// command line a component builds or of how it reads a program's output.
// Each run records its arguments (Args) and then writes the canned standard
// output and error and exits with the given status.
//
//   testsupport::FakeProgram fake(dir, "ffprobe", {.stdout_text = reply});
//   media::Media m{.FFProbe = fake.path()};
//   ... m.Probe(...) ...;
//   EXPECT_THAT(*fake.Args(), ElementsAre("-v", "error", ...));
struct FakeOutput {
  std::string stdout_text = "";
  std::string stderr_text = "";
  int exit_code = 0;
  // Shell commands run after recording the arguments, before the output
  // ("touch /x/ready; sleep 300" for a program that hangs).
  std::string script = "";
};

class FakeProgram {
 public:
  // Writes the program as `name` inside `dir`, which must outlive it.
  FakeProgram(const TempDir& dir, std::string_view name, const FakeOutput& output = {});

  const std::string& path() const { return path_; }
  // The arguments of the latest run (argv[1..]); an error when it never ran.
  [[nodiscard]] Result<std::vector<std::string>> Args() const;

 private:
  std::string path_;
  std::string args_file_;
};

}  // namespace tavik::testsupport
