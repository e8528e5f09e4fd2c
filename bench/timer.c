/* Runs one command and reports its whole-process wall time and peak resident set size.
 *
 *   timer OUTPUT PROGRAM [ARGUMENT...]
 *
 * The command inherits the working directory, the environment, standard input and standard
 * error; its standard output is the file OUTPUT (created or truncated; /dev/null to drop it).
 * One line goes to the timer's own standard output afterwards:
 * "<wall nanoseconds> <peak RSS KiB> <wait status>".
 *
 * The peak comes from wait4's ru_maxrss. Linux folds the memory image that a process had
 * before its exec into that figure, so the command is started with posix_spawn (a vfork: the
 * image before the exec is this timer's own) and the timer is meant to be linked statically,
 * which keeps its image far below any measured program's.
 */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static long long now_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: timer OUTPUT PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  int output = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (output < 0) {
    perror(argv[1]);
    return 127;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output, 1);

  long long start = now_ns();
  pid_t child;
  int spawned = posix_spawnp(&child, argv[2], &actions, NULL, argv + 2, environ);
  if (spawned != 0) {
    fprintf(stderr, "%s: cannot start (error %d)\n", argv[2], spawned);
    return 127;
  }
  int status = 0;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) != child) {
    perror("wait4");
    return 127;
  }
  long long wall = now_ns() - start;
  printf("%lld %ld %d\n", wall, usage.ru_maxrss, status);
  return 0;
}
