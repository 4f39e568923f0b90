// Ending the process at once: nothing on the call path resumes.
#pragma once

// Thrown instead of ending the process when the request runs inside a test or
// fuzzing harness. It is no Failure and no std::exception, so no trap takes it.
struct ProcessEnd {
  int status;
};

[[noreturn]] void EndProcess(int status);

// Makes EndProcess throw ProcessEnd instead of ending the process.
void EndProcessByThrowing(bool on);
