// Runs a program as its child and reports the child's peak resident set.
// The kernel carries the resident set of a process across exec into the peak
// it reports, so a program forked straight from the test runner would show
// the runner's; forked from this small launcher it shows its own.
//   quilmaro-peak-rss FD PROGRAM [ARG...]
// The program gets the launcher's environment, working directory and
// standard handles; the launcher lets go of those handles, waits, writes the
// peak in KB as decimal text to descriptor FD, and ends as the program ended:
// with its exit status, or by its signal.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) return 125;
  int report = atoi(argv[1]);
  fcntl(report, F_SETFD, FD_CLOEXEC);
  pid_t pid = fork();
  if (pid < 0) return 125;
  if (pid == 0) {
    execve(argv[2], argv + 2, environ);
    _exit(127);
  }
  // The pipes must end when the program ends, not when the launcher does.
  close(0);
  close(1);
  int status = 0;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0)
    if (errno != EINTR) return 125;
  dprintf(report, "%ld\n", usage.ru_maxrss);
  close(report);
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
