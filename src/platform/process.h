// The process: ending it at once (nothing on the call path resumes), its
// time limit, its reads of shrunk mappings, its companion program.
#pragma once

#include <cstddef>
#include <string>

[[noreturn]] void EndProcess(int status);

// Exit status of a process stopped at its time limit.
inline constexpr int kExitTimeLimit = 3;

// Ends the process after this many seconds, whatever it is waiting for (a
// body that never comes, a file or server that never answers), so that no
// request holds a web server's slot for ever: one line on standard error
// ("NAME: the request was stopped at its time limit of N s"), then exit
// status kExitTimeLimit. The response written so far stays as it is. A
// second call replaces the first; 0 cancels.
void LimitRunningTime(const char* program_name, unsigned seconds);

// Starts the limit of LimitRunningTime anew with this many seconds (0
// cancels it): for each request of a long-lived process.
void RestartRunningTime(unsigned seconds);

// For a long-lived process, whose waits on the web server end at the
// request's time limit without ending the process: ends the process as
// LimitRunningTime does (naming limit_seconds) when one request still runs at
// twice its limit (a database or file that never answers; nothing else can
// stop such a request). EndRequestWatch at the request's end. Neither makes
// a system call as a rule: one alarm pending serves the requests that follow
// it. LimitRunningTime (with 0) first.
void WatchRequestTime(unsigned limit_seconds);
void EndRequestWatch();

// The line LimitRunningTime writes for a limit of this many seconds, for a
// caller that stops a request at the limit itself (the FastCGI loop ends a
// connection, not the process). LimitRunningTime first: it names the program.
std::string TimeLimitMessage(unsigned seconds);

// Raises the soft limit of open descriptors to the hard one, for the
// connections of a long-lived process; returns the limit now.
size_t RaiseDescriptorLimit();

// From here on a read of a file's mapping past the file's end (the file
// shrank under it) reads zeros rather than ending the process with SIGBUS;
// a reader of the mapping sees a damaged file and says so.
void ReadPastShrunkMappingsAsZeros();

// From here on a read or write of the one page at `page` (a shared mapping
// of a small file that others may cut short) that finds the file shrunk
// goes to a private page of zeros instead of ending the process with
// SIGBUS, and sets *hit: the owner then maps its file anew.
void SurviveShrunkPage(void* page, volatile int* hit);

// The folder of the running program, where its companions lie.
std::string ProgramFolder();

// Runs the named program of that folder in place of this one, with the same
// arguments, environment and standard handles. Returns only when it cannot.
void ReplaceWithCompanion(const char* name, char** argv);
