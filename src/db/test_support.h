// Helpers for this component's tests: scratch directories, raw connections
// to look at a catalogue from outside the handle, and records to write.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "db/db.h"
#include "platform/sqlite/connection.h"
#include "tests/support/must.h"
#include "tests/support/programs.h"

namespace tavik::db::testing {

using testsupport::TempDir;

using testsupport::Must;

// A plain connection on the file, beside any handle: what another program
// would see.
inline sqlite::Connection Raw(const std::string& file) {
  sqlite::OpenOptions options;
  options.mode = sqlite::OpenMode::kReadWrite;
  options.foreign_keys = true;
  return Must(sqlite::Connection::Open(file, options));
}

inline int64_t QueryInt(sqlite::Connection& conn, std::string_view sql) {
  sqlite::Statement st = Must(conn.Prepare(sql));
  if (!Must(st.Step())) throw std::runtime_error("no row: " + std::string(sql));
  return st.ColumnInt64(0);
}

inline std::string QueryText(sqlite::Connection& conn, std::string_view sql) {
  sqlite::Statement st = Must(conn.Prepare(sql));
  if (!Must(st.Step())) throw std::runtime_error("no row: " + std::string(sql));
  return st.ColumnText(0);
}

// A well-formed content hash made from `n`.
inline std::string ID(uint64_t n) { return Sprintf("%064x", n); }

// A record of content `id` at `file`.
inline Video At(const std::string& id, const std::string& file, int64_t size = 100,
                int64_t mtime = 1700000000) {
  Video v;
  v.ID = id;
  v.Filepath = file;
  v.Filename = path::Base(file);
  v.SizeBytes = size;
  v.Mtime = mtime;
  return v;
}

// Sets the file's modification time to `seconds` since the epoch.
inline void SetMtime(const std::string& file, int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  if (utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) throw std::runtime_error("utimensat");
}

// The helper program db_test_child (see test_child.cpp) as a child process
// with pipes on its standard input and output. Killed and reaped when
// destroyed, unless Wait reaped it.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0) throw std::runtime_error("pipe");
    OwnedFd child_in(in[0]);  // the child's ends: ours close once it has its copies
    to_.reset(in[1]);
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    OwnedFd child_out(out[1]);
    from_.reset(out[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    args.insert(args.begin(), TAVIK_DB_CHILD);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, TAVIK_DB_CHILD, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("posix_spawn " TAVIK_DB_CHILD);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The next byte the child writes; 0 when it closed its output.
  char Read() {
    char c = 0;
    return ::read(from_.get(), &c, 1) == 1 ? c : 0;
  }
  void Send(char c) { (void)!::write(to_.get(), &c, 1); }
  void Kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The exit status, or -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  OwnedFd to_;
  OwnedFd from_;
};

}  // namespace tavik::db::testing
