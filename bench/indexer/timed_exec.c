/* Stands in for ffmpeg or ffprobe (chosen by the name it is called by) on
 * the benchmark's search path: runs the real program with the same
 * arguments and appends its wall time in nanoseconds, one line, to the file
 * named by TAVIK_BENCH_CHILD_LOG. The real programs are looked up in
 * TAVIK_BENCH_REAL_BIN (a directory). Small and without libraries, so that
 * its own start costs next to nothing. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char** argv) {
  (void)argc;
  const char* name = strrchr(argv[0], '/');
  name = name ? name + 1 : argv[0];
  const char* dir = getenv("TAVIK_BENCH_REAL_BIN");
  const char* log = getenv("TAVIK_BENCH_CHILD_LOG");
  if (!dir || !log) {
    fprintf(stderr, "timed_exec: TAVIK_BENCH_REAL_BIN and TAVIK_BENCH_CHILD_LOG must be set\n");
    return 127;
  }
  char real[PATH_MAX];
  snprintf(real, sizeof real, "%s/%s", dir, name);
  argv[0] = real;
  const long long start = now_ns();
  pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    execv(real, argv);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const long long took = now_ns() - start;
  int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    char line[32];
    int n = snprintf(line, sizeof line, "%lld\n", took);
    if (write(fd, line, (size_t)n) != n) {
    }
    close(fd);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    kill(getpid(), WTERMSIG(status));
  }
  return 1;
}
