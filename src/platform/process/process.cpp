#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <stop_token>

#include "base/environment.h"
#include "base/format.h"
#include "base/owned_fd.h"
#include "base/path.h"


namespace tavik::process {

namespace {

struct Pipe {
  OwnedFd read, write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  return Pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// Go's texts for the Linux signals, which the system's messages quote.
std::string SignalName(int sig) {
  static constexpr std::array<const char*, 32> kNames = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(kNames.size())) return kNames[static_cast<size_t>(sig)];
  return Sprintf("signal %d", sig);
}

std::vector<std::string> BuildEnv(const Command& cmd) {
  // Keyed by name so overrides replace; the first of duplicate inherited
  // entries wins, as getenv would see it.
  std::map<std::string, std::string> vars;
  if (cmd.inherit_env) {
    // Copied under the environment lock: another thread may be setting a
    // variable (the desktop shell extends PATH at run time).
    const Environment env = Environment::Process();
    for (const auto& [k, v] : env.Entries()) vars.emplace(k, v);
  }
  for (const auto& [key, value] : cmd.env) {
    if (value) {
      vars[key] = *value;
    } else {
      vars.erase(key);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// What the child does between vfork and exec, all prepared by the parent:
// in between only async-signal-safe calls are allowed, and the child shares
// our memory, so it writes nothing we read except through `report_fd`.
struct ChildPlan {
  const char* exe = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // nullptr keeps ours
  int out_fd = -1;            // becomes 1
  int err_fd = -1;            // becomes 2
  int report_fd = -1;         // close-on-exec; gets errno when the start fails
  pid_t parent = -1;          // our pid, taken before the fork
  const int* extra = nullptr;  // become 3, 4, ...
  size_t extra_count = 0;      // at most kMaxExtraFds
};

[[noreturn]] void FailChild(int report_fd, int err) {
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// Makes `from` the child's descriptor `to`, without close-on-exec.
bool MoveTo(int from, int to) {
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) == to;
}

[[noreturn]] __attribute__((noinline)) void ExecChild(const ChildPlan& p) {
  // Every signal at its default disposition: ignored ones would survive
  // exec (a server ignoring SIGPIPE must not hand that on to ffmpeg writing
  // into a closed pipe), and a handler of ours must never run in here.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  // The child ends with us, however we end: a service killed with SIGKILL
  // must not leave ffmpeg writing into its folders. The signal follows the
  // thread that forked, which waits in Run until the child is gone. If we
  // died before the request took hold, our pid is no longer the parent's.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) FailChild(p.report_fd, errno);
  if (::getppid() != p.parent) ::_exit(127);
  if (::setpgid(0, 0) != 0) FailChild(p.report_fd, errno);
  // The descriptors handed on, and the report pipe, are first copied past
  // the numbers they go to, so that no move below overwrites one of them
  // before it has been moved itself (the copies close with the exec).
  int report_fd = p.report_fd;
  int extra[kMaxExtraFds] = {};
  const int past = 3 + static_cast<int>(p.extra_count);  // past the numbers handed on
  if (p.extra_count > 0) {
    if (report_fd < past) {
      report_fd = ::fcntl(p.report_fd, F_DUPFD_CLOEXEC, past);
      if (report_fd < 0) FailChild(p.report_fd, errno);
    }
    for (size_t i = 0; i < p.extra_count; ++i) {
      extra[i] = ::fcntl(p.extra[i], F_DUPFD_CLOEXEC, past);
      if (extra[i] < 0) FailChild(report_fd, errno);
    }
  }
  int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0) FailChild(report_fd, errno);
  if (null_fd != 0) {
    if (::dup2(null_fd, 0) != 0) FailChild(report_fd, errno);
    ::close(null_fd);
  }
  if (!MoveTo(p.out_fd, 1) || !MoveTo(p.err_fd, 2)) FailChild(report_fd, errno);
  if (p.dir != nullptr && ::chdir(p.dir) != 0) FailChild(report_fd, errno);
  // Descriptors that some library opened without O_CLOEXEC stay ours too;
  // the report pipe has the flag already and closes with the exec.
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
    struct rlimit lim {};
    rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 4096;
    top = std::min<rlim_t>(top, 1 << 16);
    for (int fd = 3; fd < static_cast<int>(top); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // dup2 leaves the new descriptor without close-on-exec; each copy lies at
  // `past` or higher, so it is never its own target.
  for (size_t i = 0; i < p.extra_count; ++i) {
    if (::dup2(extra[i], 3 + static_cast<int>(i)) < 0) FailChild(report_fd, errno);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.exe, p.argv, p.envp);
  FailChild(report_fd, errno);
}

// vfork keeps the start cheap in a process holding gigabytes of models:
// nothing is copied, and this thread waits until the child has exec'd.
__attribute__((noinline)) pid_t ForkExec(const ChildPlan& plan) {
  pid_t pid = ::vfork();
  if (pid == 0) ExecChild(plan);
  return pid;
}

// Starts the child of Run; its pid, or the errno of what failed (the child
// that failed is reaped here).
Result<pid_t> Spawn(const std::string& exe, char* const* argv, char* const* envp, const std::string& dir,
                    int out_fd, int err_fd, const std::vector<int>& extra) {
  Result<Pipe> report = MakePipe();
  if (!report) return Fail(report.error());
  ChildPlan plan{.exe = exe.c_str(),
                 .argv = argv,
                 .envp = envp,
                 .dir = dir.empty() ? nullptr : dir.c_str(),
                 .out_fd = out_fd,
                 .err_fd = err_fd,
                 .report_fd = report->write.get(),
                 .parent = ::getpid(),
                 .extra = extra.data(),
                 .extra_count = extra.size()};
  // Blocked from before the fork until the child has reset its handlers.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ForkExec(plan);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  report->write.reset();
  if (pid < 0) return Fail(Error::FromErrno("fork/exec", exe, fork_errno));
  int err = 0;
  ssize_t n;
  while ((n = ::read(report->read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail(Error::FromErrno("fork/exec", exe, err));
  }
  return pid;
}

// Reads what is available on `fd` into `out` (up to `limit` bytes kept).
// Returns false at end of file or on a read error.
bool Drain(int fd, std::string& out, size_t limit, bool& truncated) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN;
    }
    if (n == 0) return false;
    size_t got = static_cast<size_t>(n);
    size_t keep = got;
    if (limit > 0) {
      size_t room = out.size() < limit ? limit - out.size() : 0;
      if (keep > room) {
        keep = room;
        truncated = true;
      }
    }
    out.append(buf, keep);
    if (got < sizeof buf) return true;
  }
}

struct Stream {
  OwnedFd fd;
  std::string* text;
  size_t limit;
  bool* truncated;
};

int PollTimeoutMs(std::optional<Context::Clock::time_point> until) {
  if (!until) return -1;
  auto left = *until - Context::Clock::now();
  if (left <= Context::Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// Without a pidfd (kernels before 5.3, or a sandbox refusing it) the loop
// falls back to checking the child this often.
constexpr int kReapPollMs = 20;

}  // namespace

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  auto fail = [&](const Error& cause) {
    return Fail(Errorf("exec: %s: %w", Quote(n), cause));
  };
  if (n.find('/') != std::string::npos) {
    struct stat st {};
    if (::stat(n.c_str(), &st) != 0) return fail(Error::FromErrno("stat", n, errno));
    if (S_ISDIR(st.st_mode)) return fail(Error::FromErrno("stat", n, EISDIR));
    if (!IsExecutableFile(n)) return fail(Error::FromErrno("stat", n, EACCES));
    return n;
  }
  if (n.empty()) return fail(ErrNotFound);
  const Environment env = Environment::Process();
  std::string_view dirs = env.Get("PATH");
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = path::Join(dir, n);
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail(ErrNotFound);
}

Outcome Run(const Command& cmd, const Context& ctx) {
  Outcome out;
  if (auto err = ctx.Err()) {
    out.error = *err;
    return out;
  }

  auto exe = LookPath(cmd.program);
  if (!exe) {
    out.error = exe.error();
    return out;
  }
  if (!path::IsAbs(*exe)) {
    auto abs = path::Abs(*exe);
    if (!abs) {
      out.error = abs.error();
      return out;
    }
    exe = std::move(abs);
  }
  if (!cmd.dir.empty()) {
    struct stat st {};
    if (::stat(cmd.dir.c_str(), &st) != 0) {
      out.error = Error::FromErrno("chdir", cmd.dir, errno);
      return out;
    }
    if (!S_ISDIR(st.st_mode)) {
      out.error = Error::FromErrno("chdir", cmd.dir, ENOTDIR);
      return out;
    }
  }

  if (cmd.extra_fds.size() > kMaxExtraFds) {
    out.error = Error::FromErrno("fork/exec", *exe, EMFILE);
    return out;
  }
  for (int fd : cmd.extra_fds) {
    if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) {
      out.error = Error::FromErrno("fork/exec", *exe, EBADF);
      return out;
    }
  }

  auto out_pipe = MakePipe();
  if (!out_pipe) {
    out.error = out_pipe.error();
    return out;
  }
  std::optional<Pipe> err_pipe;
  if (cmd.output == Output::kSeparate) {
    auto p = MakePipe();
    if (!p) {
      out.error = p.error();
      return out;
    }
    err_pipe = std::move(*p);
  }
  OwnedFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    out.error = Error::FromErrno("eventfd", errno);
    return out;
  }

  std::vector<std::string> env = BuildEnv(cmd);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string argv0 = cmd.program;
  std::vector<std::string> args = cmd.args;
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(argv0.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  Result<pid_t> spawned = Spawn(*exe, argv.data(), envp.data(), cmd.dir, out_pipe->write.get(),
                                err_pipe ? err_pipe->write.get() : out_pipe->write.get(), cmd.extra_fds);
  out_pipe->write.reset();
  if (err_pipe) err_pipe->write.reset();
  if (!spawned) {
    out.error = spawned.error();
    return out;
  }
  const pid_t pid = *spawned;

  std::stop_callback on_stop(ctx.token(), [fd = wake.get()] {
    uint64_t one = 1;
    // A full counter already means "woken"; nothing to handle.
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });

  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage in C++.
  OwnedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::vector<Stream> streams;
  streams.push_back({std::move(out_pipe->read), &out.stdout_text, cmd.max_output,
                     &out.stdout_truncated});
  if (err_pipe) {
    streams.push_back({std::move(err_pipe->read), &out.stderr_text, cmd.max_output,
                       &out.stderr_truncated});
  }
  for (auto& s : streams) ::fcntl(s.fd.get(), F_SETFL, O_NONBLOCK);

  // Invariant: the group is signalled only while its leader is unreaped, so
  // the group id cannot have been reused by an unrelated process. The leader
  // is therefore left a zombie when it exits (waitid with WNOWAIT) and reaped
  // only once Run is done with the group: a background child may still hold
  // the output open, and a stop must reach it too.
  bool exited = false;  // the leader has ended; reaped only after the loop
  bool lost = false;    // someone else reaped it: its group id is not ours
  int status = 0;
  std::optional<Error> stop_cause;
  std::optional<Context::Clock::time_point> kill_at;  // SIGKILL due (grace)
  bool killed = false;

  auto check_exit = [&] {
    if (exited) return;
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == pid) exited = true;
    // Only when another waiter took the child (or SIGCHLD is ignored).
    if (r < 0 && errno == ECHILD) exited = lost = true;
  };
  auto kill_group = [&](int sig) {
    if (!lost) ::kill(-pid, sig);
  };
  auto begin_stop = [&](Error cause) {
    if (stop_cause) return;
    stop_cause = std::move(cause);
    if (cmd.kill_grace.count() > 0) {
      kill_group(SIGTERM);
      kill_at = Context::Clock::now() + cmd.kill_grace;
    } else {
      kill_group(SIGKILL);
      killed = true;
    }
  };

  for (;;) {
    bool streams_open =
        std::any_of(streams.begin(), streams.end(), [](const Stream& s) { return s.fd.valid(); });
    if (exited && !streams_open && !stop_cause) break;
    if (exited && stop_cause && (killed || !streams_open)) {
      // The leader ended within its grace, but the rest of its group may
      // not have: a stop ends all of it.
      if (!killed) {
        kill_group(SIGKILL);
        killed = true;
      }
      break;
    }

    std::vector<pollfd> fds;
    std::vector<Stream*> fd_stream;
    for (auto& s : streams) {
      if (!s.fd.valid()) continue;
      fds.push_back({s.fd.get(), POLLIN, 0});
      fd_stream.push_back(&s);
    }
    // Once the stop is under way the (never cleared) wake-up stays readable;
    // polling it then would spin. So would the pidfd of an exited leader.
    size_t wake_idx = fds.size();
    if (!stop_cause) fds.push_back({wake.get(), POLLIN, 0});
    size_t pid_idx = fds.size();
    if (!exited && pidfd.valid()) fds.push_back({pidfd.get(), POLLIN, 0});

    std::optional<Context::Clock::time_point> until;
    if (!stop_cause) until = ctx.deadline();
    if (kill_at && !killed) until = kill_at;
    int timeout = PollTimeoutMs(until);
    if (!exited && !pidfd.valid() && (timeout < 0 || timeout > kReapPollMs)) timeout = kReapPollMs;

    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      // Nothing sensible is left to wait on; end the child rather than hang.
      begin_stop(Error::FromErrno("poll", errno));
      if (!killed) {
        kill_group(SIGKILL);
        killed = true;
      }
      break;
    }
    for (size_t i = 0; i < fd_stream.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Stream& s = *fd_stream[i];
      if (!Drain(s.fd.get(), *s.text, s.limit, *s.truncated)) s.fd.reset();
    }
    if (!stop_cause && (fds[wake_idx].revents != 0 || ctx.Done())) {
      if (auto err = ctx.Err()) begin_stop(*err);
    }
    if (kill_at && !killed && Context::Clock::now() >= *kill_at) {
      kill_group(SIGKILL);
      killed = true;
    }
    if (!exited && (!pidfd.valid() || (pid_idx < fds.size() && fds[pid_idx].revents != 0))) {
      check_exit();
    }
  }
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // After a stop, whatever the child managed to write is still worth having.
  for (auto& s : streams) {
    if (s.fd.valid()) Drain(s.fd.get(), *s.text, s.limit, *s.truncated);
  }

  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  if (stop_cause) {
    out.error = *stop_cause;
  } else if (out.signal != 0) {
    out.error = Error(Sprintf("signal: %s%s", SignalName(out.signal),
                              WCOREDUMP(status) ? " (core dumped)" : ""));
  } else if (out.exit_code != 0) {
    out.error = Error(Sprintf("exit status %d", out.exit_code));
  }
  return out;
}

}  // namespace tavik::process

namespace tavik::process {

Result<void> Start(const Command& cmd) {
  Result<std::string> path = LookPath(cmd.program);
  if (!path) return Fail(path.error());
  // Everything the children need is built here: between fork and exec only
  // async-signal-safe calls are allowed in a threaded program.
  std::vector<std::string> env_text = BuildEnv(cmd);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string argv0 = cmd.program;
  std::vector<std::string> args = cmd.args;
  std::vector<char*> argv{argv0.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();

  Result<Pipe> report = MakePipe();
  if (!report) return Fail(report.error());
  const int report_fd = report->write.get();
  pid_t mid = ::fork();
  if (mid < 0) return Fail(Error::FromErrno("fork/exec", *path, errno));
  if (mid == 0) {
    pid_t pid = ::fork();
    if (pid != 0) {
      if (pid < 0) {
        int e = errno;
        (void)!::write(report_fd, &e, sizeof e);
      }
      ::_exit(0);
    }
    ::setsid();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != 0) {
      ::dup2(null_fd, 0);
      ::close(null_fd);
    }
    // Descriptors a library opened without O_CLOEXEC must not live on in a
    // browser; the report pipe is close-on-exec already.
    if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
      for (int fd = 3; fd < 4096; ++fd) {
        if (fd != report_fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
    int e = 0;
    if (dir != nullptr && ::chdir(dir) != 0) {
      e = errno;
    } else {
      ::execve(path->c_str(), argv.data(), envp.data());
      e = errno;
    }
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
  }
  report->write.reset();
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t n;
  while ((n = ::read(report->read.get(), &e, sizeof e)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof e)) return Fail(Error::FromErrno("fork/exec", *path, e));
  return {};
}

}  // namespace tavik::process
