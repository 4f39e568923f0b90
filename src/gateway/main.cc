#include <csignal>

#include "gateway/entry.h"
#include "gateway/request.h"
#include "platform/sandbox.h"

int main() {
  // A reader that goes away must not end the request: writes to a closed pipe
  // then fail quietly, as every write may.
  std::signal(SIGPIPE, SIG_IGN);
  // Before a byte of the request is read, the process is confined to what a
  // request needs: the two templates that WriteTopTemplate and
  // WriteBottomTemplate copy, and the database.
  if (QUILMARO_SANDBOX)
    EnterSandbox(RequestAllowance({"arriba.html", "abajo.html"},
                                  DeploymentValue("QUILMARO_DB", QUILMARO_DEFAULT_DB)));
  RunRequest();
}
