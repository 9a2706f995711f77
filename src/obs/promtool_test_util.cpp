/*
 * Feeds a metrics text to promtool through a temporary file and returns its exit status and
 * output; each early return adds a test failure and leaves the status at -1.
 */
#include "obs/promtool_test_util.h"

#include <cstdio>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/temp_dir.h"

namespace tavik::obs {

PromtoolResult PromtoolCheck(std::string_view text) {
  PromtoolResult res;
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    ADD_FAILURE() << "promtool not found: install Debian's prometheus package (scripts/setup)";
    return res;
  }
  Result<TempFile> file = TempFile::Make(SystemTempDir(), "tavik-metrics-", ".txt");
  if (!file) {
    ADD_FAILURE() << file.error().message();
    return res;
  }
  if (!WriteFile(file->path(), text).has_value()) {
    ADD_FAILURE() << "cannot write " << file->path();
    return res;
  }
  // popen passes on standard output only, so 2>&1 adds what promtool writes to standard error.
  const std::string cmd = "promtool check metrics < '" + file->path() + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run promtool";
    return res;
  }
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) res.output.append(buf, n);
  const int st = pclose(p);
  // A promtool ended by a signal has no exit status and gives -1.
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return res;
}

}  // namespace tavik::obs
