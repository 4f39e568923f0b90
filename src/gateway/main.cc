#include <csignal>

#include "gateway/entry.h"

int main() {
  // A reader that goes away must not end the request: writes to a closed pipe
  // then fail quietly, as every write may.
  std::signal(SIGPIPE, SIG_IGN);
  RunRequest();
}
