/*
 * Builds the environment and argument arrays for posix_spawn, starts the program with them, and
 * separately answers whether a pid still runs. Probe combines a null signal with the state in
 * /proc, because a signal alone cannot tell a zombie from a running process.
 */
#include "platform/process/detached.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>

#include "base/environment.h"

namespace tavik::process {

Result<int> StartDetached(const DetachedCommand& cmd) {
  std::map<std::string, std::string> vars;
  const Environment env = Environment::Process();
  // emplace keeps the first of duplicate names, while the assignment below lets the command's
  // entries replace inherited ones.
  for (const auto& [k, v] : env.Entries()) vars.emplace(k, v);
  for (const auto& [k, v] : cmd.env) vars[k] = v;
  std::vector<std::string> env_text;
  env_text.reserve(vars.size());
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers lead into env_text, so it must be complete before this loop and outlive the
  // spawn.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string argv0 = cmd.program;
  std::vector<std::string> args = cmd.args;
  std::vector<char*> argv;
  argv.push_back(argv0.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The disposition of these two signals cannot be changed.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Each attribute set above takes effect only when its flag is given here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Descriptors some library opened without O_CLOEXEC (or a socket handed
  // to us) would otherwise live on in the successor.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, cmd.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return Fail(Error::FromErrno("fork/exec", cmd.program, rc));
  return static_cast<int>(pid);
}

ProbeResult Probe(int pid) {
  // To kill, 0 means our own process group and -1 every process we may signal, so neither asks
  // about one process.
  if (pid <= 0) return ProbeResult::kUnknown;
  if (::kill(pid, 0) != 0) return errno == ESRCH ? ProbeResult::kGone : ProbeResult::kUnknown;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (stat && std::getline(stat, line)) {
    // "pid (comm) S ...": the name may hold spaces and parentheses.
    size_t close = line.rfind(')');
    // In "7 (sh) Z 1" the last parenthesis is at index 5, and the state at index 7.
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
      return ProbeResult::kGone;
    }
  }
  // An unreadable stat file also ends here, since the signal already found the process.
  return ProbeResult::kAlive;
}

}  // namespace tavik::process
