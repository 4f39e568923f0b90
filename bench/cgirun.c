// cgirun: runs CGI programs as a web server would and times each whole
// process, from the spawn to the reaped exit.
//
//   cgirun [-n RUNS] [-w WARMUP] [-C DIR] [-i INPUT] [-o OUTPUT] [-x EXPECTED]
//          [-E NAME=VALUE]... PROGRAM [PROGRAM...]
//
// Every run gets exactly the -E variables as its environment, INPUT (a file,
// reopened per run; /dev/null by default) on standard input, OUTPUT (a file,
// truncated per run; /dev/null by default) on standard output, and DIR as its
// working directory. With -x the output of every timed run must equal
// EXPECTED byte for byte, or cgirun stops with status 1. With several
// programs the runs are interleaved, so that drift of the machine falls on
// all of them alike. One line per program: wall-clock statistics in
// microseconds, mean user+system CPU time, and the largest peak RSS (KiB)
// that wait4 reported for any run.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxEnv = 64, kMaxPrograms = 8 };

struct Stats {
  double* wall_us;
  double cpu_us_total;
  long max_rss_kib;
};

static void Die(const char* what) {
  fprintf(stderr, "cgirun: %s: %s\n", what, strerror(errno));
  exit(2);
}

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static char* ReadAll(const char* path, size_t* size) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) Die(path);
  struct stat st;
  if (fstat(fd, &st) != 0) Die(path);
  char* data = malloc(st.st_size + 1);
  size_t done = 0;
  while (done < (size_t)st.st_size) {
    ssize_t n = read(fd, data + done, st.st_size - done);
    if (n <= 0) Die(path);
    done += n;
  }
  close(fd);
  *size = done;
  return data;
}

static int CompareDouble(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double Percentile(const double* sorted, int n, double p) {
  int i = (int)(p * (n - 1) + 0.5);
  return sorted[i];
}

// One run: returns the wall time in microseconds, adds CPU time and RSS.
static double RunOnce(const char* program, char** envp, const char* input, const char* output,
                      struct Stats* stats) {
  int in = open(input, O_RDONLY | O_CLOEXEC);
  if (in < 0) Die(input);
  int out = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) Die(output);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  char* argv[] = {(char*)program, NULL};
  pid_t pid;
  double start = Now();
  int rc = posix_spawn(&pid, program, &actions, NULL, argv, envp);
  if (rc != 0) {
    errno = rc;
    Die(program);
  }
  int status;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) Die("wait4");
  double wall = Now() - start;
  posix_spawn_file_actions_destroy(&actions);
  close(in);
  close(out);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
    fprintf(stderr, "cgirun: %s ended with status 0x%x\n", program, status);
    exit(1);
  }
  if (stats) {
    stats->cpu_us_total += usage.ru_utime.tv_sec * 1e6 + usage.ru_utime.tv_usec +
                           usage.ru_stime.tv_sec * 1e6 + usage.ru_stime.tv_usec;
    if (usage.ru_maxrss > stats->max_rss_kib) stats->max_rss_kib = usage.ru_maxrss;
  }
  return wall;
}

int main(int argc, char** argv) {
  int runs = 1000, warmup = 50;
  const char* dir = NULL;
  const char* input = "/dev/null";
  const char* output = "/dev/null";
  const char* expected_path = NULL;
  char* envp[kMaxEnv + 1];
  int envc = 0;
  int opt;
  while ((opt = getopt(argc, argv, "n:w:C:i:o:x:E:")) != -1) {
    switch (opt) {
      case 'n': runs = atoi(optarg); break;
      case 'w': warmup = atoi(optarg); break;
      case 'C': dir = optarg; break;
      case 'i': input = optarg; break;
      case 'o': output = optarg; break;
      case 'x': expected_path = optarg; break;
      case 'E':
        if (envc == kMaxEnv) {
          fprintf(stderr, "cgirun: too many -E\n");
          return 2;
        }
        envp[envc++] = optarg;
        break;
      default:
        fprintf(stderr, "usage: cgirun [-n RUNS] [-w WARMUP] [-C DIR] [-i INPUT] [-o OUTPUT] "
                        "[-x EXPECTED] [-E NAME=VALUE]... PROGRAM...\n");
        return 2;
    }
  }
  envp[envc] = NULL;
  int programs = argc - optind;
  if (programs < 1 || programs > kMaxPrograms || runs < 1) {
    fprintf(stderr, "cgirun: give 1 to %d programs and a positive run count\n", kMaxPrograms);
    return 2;
  }
  // Programs are named before the change of directory, as a server names its
  // CGI by an absolute path.
  char* paths[kMaxPrograms];
  for (int p = 0; p < programs; ++p) {
    paths[p] = realpath(argv[optind + p], NULL);
    if (!paths[p]) Die(argv[optind + p]);
  }
  char* input_path = realpath(input, NULL);
  if (!input_path) Die(input);
  size_t expected_size = 0;
  char* expected = expected_path ? ReadAll(expected_path, &expected_size) : NULL;
  if (expected && strcmp(output, "/dev/null") == 0) {
    fprintf(stderr, "cgirun: -x needs -o FILE\n");
    return 2;
  }
  char* output_path = output[0] == '/' ? strdup(output) : NULL;
  if (!output_path) {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) Die("getcwd");
    output_path = malloc(strlen(cwd) + strlen(output) + 2);
    sprintf(output_path, "%s/%s", cwd, output);
  }
  if (dir && chdir(dir) != 0) Die(dir);

  struct Stats stats[kMaxPrograms];
  for (int p = 0; p < programs; ++p) {
    stats[p].wall_us = malloc(sizeof(double) * runs);
    stats[p].cpu_us_total = 0;
    stats[p].max_rss_kib = 0;
  }
  for (int i = 0; i < warmup; ++i)
    for (int p = 0; p < programs; ++p) RunOnce(paths[p], envp, input_path, output_path, NULL);
  for (int i = 0; i < runs; ++i) {
    for (int p = 0; p < programs; ++p) {
      stats[p].wall_us[i] = RunOnce(paths[p], envp, input_path, output_path, &stats[p]);
      if (expected) {
        size_t size;
        char* got = ReadAll(output_path, &size);
        if (size != expected_size || memcmp(got, expected, size) != 0) {
          fprintf(stderr, "cgirun: %s wrote %zu bytes that differ from %s (%zu bytes)\n",
                  paths[p], size, expected_path, expected_size);
          return 1;
        }
        free(got);
      }
    }
  }
  printf("%-34s %8s %8s %8s %8s %8s %8s %9s\n", "program", "mean", "min", "p10", "median",
         "p90", "p99", "rss_kib");
  for (int p = 0; p < programs; ++p) {
    double* w = stats[p].wall_us;
    double sum = 0;
    for (int i = 0; i < runs; ++i) sum += w[i];
    qsort(w, runs, sizeof *w, CompareDouble);
    // The program's folder and name are enough to tell variants apart.
    const char* name = paths[p] + strlen(paths[p]);
    for (int slashes = 0; name > paths[p]; --name)
      if (name[-1] == '/' && ++slashes == 2) break;
    printf("%-34s %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %9ld   cpu %.1f\n", name, sum / runs, w[0],
           Percentile(w, runs, 0.10), Percentile(w, runs, 0.5), Percentile(w, runs, 0.9),
           Percentile(w, runs, 0.99), stats[p].max_rss_kib, stats[p].cpu_us_total / runs);
  }
  return 0;
}
