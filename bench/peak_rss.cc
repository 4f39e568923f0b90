// peak_rss COMMAND [ARGS...]: runs the command, its output to /dev/null, and
// prints two peak resident sizes in KiB: the command's own, and the largest
// of it and every process it waited for (the Access reader's process).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: peak_rss COMMAND [ARGS...]\n");
    return 2;
  }
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  struct rusage own = {};
  wait4(pid, &status, 0, &own);
  struct rusage all = {};
  getrusage(RUSAGE_CHILDREN, &all);
  std::printf("%ld %ld\n", own.ru_maxrss, all.ru_maxrss);
  return WIFEXITED(status) ? 0 : 1;
}
