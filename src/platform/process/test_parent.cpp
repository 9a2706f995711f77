// The parent in the parent-death tests: starts a program the way the
// service does and waits for it, until the test kills this process.
//
//   process_test_parent run|thread|detached <program> [args...]
//
// run: Run on the main thread; thread: Run on a thread of its own (the
// file workers of a folder run start ffmpeg that way); detached:
// StartDetached, as the updater hands over to its successor.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/detached.h"
#include "platform/process/process.h"

int main(int argc, char** argv) {
  using namespace tavik;
  if (argc < 3) {
    std::fprintf(stderr, "usage: process_test_parent run|thread|detached <program> [args...]\n");
    return 2;
  }
  const std::string mode = argv[1];
  std::vector<std::string> args(argv + 3, argv + argc);
  if (mode == "detached") {
    Result<int> pid = process::StartDetached({.program = argv[2], .args = args});
    if (!pid) {
      std::fprintf(stderr, "%s\n", pid.error().message().c_str());
      return 1;
    }
    for (;;) ::pause();
  }
  const process::Command cmd{.program = argv[2], .args = args};
  process::Outcome out;
  if (mode == "thread") {
    std::jthread worker([&] { out = process::Run(cmd, Context::Background()); });
  } else {
    out = process::Run(cmd, Context::Background());
  }
  if (!out.ok()) std::fprintf(stderr, "%s\n", out.error->message().c_str());
  return out.ok() ? 0 : 1;
}
