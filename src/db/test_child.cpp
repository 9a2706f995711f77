// A second process for the tests: a catalogue writer that runs beside the
// test, or a migration that stops half-way so the test can kill it.
//
//   db_test_child hang <catalogue> <version>   stop the migration once it has
//                                              reached <version>: writes "x"
//                                              to stdout, then waits to be killed
//   db_test_child write <catalogue> <first> <count>
//                                              opens, writes "r" to stdout,
//                                              waits for one byte on stdin, then
//                                              records videos first..first+count-1
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/format.h"
#include "db/db.h"
#include "db/internal/schema.h"

namespace {

int Hang(const std::string& file, int version) {
  tavik::db::internal::MigrationHooksForTesting hooks;
  hooks.after_step = [version](int reached) {
    if (reached != version) return;
    (void)!::write(STDOUT_FILENO, "x", 1);
    for (;;) ::pause();
  };
  tavik::db::internal::SetMigrationHooksForTesting(std::move(hooks));
  auto db = tavik::db::DB::Open(file);
  std::fprintf(stderr, "migration was not stopped: %s\n",
               db ? "opened" : db.error().message().c_str());
  return 3;
}

int Write(const std::string& file, long first, long count) {
  auto db = tavik::db::DB::Open(file);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    return 1;
  }
  char go = 0;
  if (::write(STDOUT_FILENO, "r", 1) != 1 || ::read(STDIN_FILENO, &go, 1) != 1) return 2;
  for (long n = first; n < first + count; ++n) {
    tavik::db::Video v;
    v.ID = tavik::Sprintf("%064x", n);
    v.Filepath = tavik::Sprintf("/videos/%d.mp4", n);
    v.Filename = tavik::Sprintf("%d.mp4", n);
    if (auto r = (*db)->UpsertVideo(v); !r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 1;
    }
  }
  if (auto r = (*db)->Close(); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hang" && argc == 4) return Hang(argv[2], std::atoi(argv[3]));
  if (mode == "write" && argc == 5) return Write(argv[2], std::atol(argv[3]), std::atol(argv[4]));
  std::fprintf(stderr, "usage: db_test_child hang <catalogue> <version> | write <catalogue> <first> <count>\n");
  return 2;
}
