#include "platform/process.h"

#include <unistd.h>

#include <string>

namespace {
bool end_by_throwing = false;
}

void EndProcessByThrowing(bool on) { end_by_throwing = on; }

void EndProcess(int status) {
  if (end_by_throwing) throw ProcessEnd{status};
  // Every byte already went out by write(2); there is no stdio buffer to flush.
  _exit(status);
}

std::string ProgramFolder() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(".");
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

void ReplaceWithCompanion(const char* name, char** argv) {
  std::string path = ProgramFolder() + "/" + name;
  execv(path.c_str(), argv);
}
