/* Runs one command and reports its whole-process wall time and peak resident set size.
 *
 *   timer OUTPUT PROGRAM [ARGUMENT...]
 *   timer --peak OUTPUT PROGRAM [ARGUMENT...]
 *
 * The command inherits the working directory, the environment, standard input and standard
 * error; its standard output is the file OUTPUT (created or truncated; /dev/null to drop it).
 * One line goes to the timer's own standard output afterwards:
 * "<wall nanoseconds> <peak RSS KiB> <wait status>".
 *
 * Without --peak the peak comes from wait4's ru_maxrss. Linux folds the memory image that a
 * process had before its exec into that figure, so the command is started with posix_spawn
 * (a vfork: the image before the exec is this timer's own) and the timer is meant to be linked
 * statically, which keeps its image far below any measured program's. ru_maxrss is read from
 * the kernel's per-CPU counters without summing them, and for a process of a few hundred
 * pages it falls short by up to a few hundred KiB, by an amount that depends on how the
 * faults fell on the CPUs: good for the order of magnitude only.
 *
 * With --peak the command runs traced, is stopped at its exit, and its VmHWM is read from
 * /proc/PID/status. Current kernels sum the counters for it (it then equals the count of the
 * page tables in /proc/PID/smaps_rollup at that point); older ones read it as roughly as
 * ru_maxrss. The wall time of such a run includes the tracing and is not meant to be used.
 * Where the command cannot be traced the line says -1 for the peak.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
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

/* The peak resident set size of a stopped process in KiB, -1 when it cannot be read. */
static long high_water_mark(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE* status = fopen(path, "r");
  if (status == NULL) return -1;
  long peak = -1;
  char line[256];
  while (fgets(line, sizeof line, status) != NULL) {
    if (strncmp(line, "VmHWM:", 6) == 0) peak = strtol(line + 6, NULL, 10);
  }
  fclose(status);
  return peak;
}

/* Runs the command traced to its exit; returns its wait status and sets *peak. */
static int run_traced(int output, char** argv, long* peak) {
  pid_t child = fork();
  if (child < 0) {
    perror("fork");
    exit(127);
  }
  if (child == 0) {
    dup2(output, 1);
    /* A tracee stops with SIGTRAP after its exec, before the loader has run. Where tracing is
     * refused, the command runs untraced and no peak is had. */
    ptrace(PTRACE_TRACEME, 0, NULL, NULL);
    execvp(argv[0], argv);
    _exit(127);
  }
  *peak = -1;
  int status = 0;
  int traced = 0;
  while (waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
    int deliver = 0;
    if (!traced && WSTOPSIG(status) == SIGTRAP) {
      traced = ptrace(PTRACE_SETOPTIONS, child, NULL,
                      (void*)(long)(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL)) == 0;
    } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      *peak = high_water_mark(child);
    } else {
      deliver = WSTOPSIG(status);
    }
    ptrace(PTRACE_CONT, child, NULL, (void*)(long)deliver);
  }
  return status;
}

int main(int argc, char** argv) {
  int peak_mode = argc > 1 && strcmp(argv[1], "--peak") == 0;
  if (peak_mode) {
    --argc;
    ++argv;
  }
  if (argc < 3) {
    fputs("usage: timer [--peak] OUTPUT PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  int output = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (output < 0) {
    perror(argv[1]);
    return 127;
  }
  if (peak_mode) {
    long peak = -1;
    long long start = now_ns();
    int status = run_traced(output, argv + 2, &peak);
    printf("%lld %ld %d\n", now_ns() - start, peak, status);
    return 0;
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
