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

#include <string>

// The folder of the running program, where its companions lie.
std::string ProgramFolder();

// Runs the named program of that folder in place of this one, with the same
// arguments, environment and standard handles. Returns only when it cannot.
void ReplaceWithCompanion(const char* name, char** argv);
