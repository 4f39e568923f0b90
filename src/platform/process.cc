#include "platform/process.h"

#include <unistd.h>

namespace {
bool end_by_throwing = false;
}

void EndProcessByThrowing(bool on) { end_by_throwing = on; }

void EndProcess(int status) {
  if (end_by_throwing) throw ProcessEnd{status};
  // Every byte already went out by write(2); there is no stdio buffer to flush.
  _exit(status);
}
