// The entry point. Started as a CGI program, it serves one request: its
// variables from the environment, its body on standard input, its response
// on standard output. Started with a listening socket as standard input
// (the FastCGI convention), it serves FastCGI requests until told to stop.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>

#include <time.h>

#include "gateway/deployment_settings.h"
#include "gateway/entry.h"
#include "gateway/error_log.h"
#include "gateway/fastcgi/listener.h"
#include "gateway/fastcgi_request.h"
#include "gateway/status_board.h"
#include "gateway/request.h"
#include "hours_query/routing.h"
#include "platform/failure.h"
#include "platform/io.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "storage/backends.h"

// The program answers no --version (a server may start it with the words of a
// query string as arguments); quilmaro-check reads this mark from its file.
[[gnu::used]] static const char kVersionMark[] = "quilmaro version " QUILMARO_VERSION;

namespace {

int64_t ClockMs(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);  // the vDSO's: no system call
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// A request past the threshold leaves a line in the log; 0: none does.
void NoteDuration(const RequestVariables& variables, int64_t began_ms, int64_t threshold_ms) {
  if (threshold_ms == 0) return;
  int64_t took = ClockMs(CLOCK_MONOTONIC) - began_ms;
  if (took > threshold_ms) LogSlowRequest(variables, took, threshold_ms);
}

// Serves FastCGI requests on the listening socket of standard input, each
// one as the CGI program would answer it, byte for byte. Every limit ends
// one connection, never the process: a web server that connects and sends
// nothing, or sends a request slowly, or does not read its answer, is let
// go at the time limit, and meanwhile the process serves the others.
int ServePersistent(DbEngine& engine, const fastcgi::Limits& limits, StatusBoard& board,
                    int64_t slow_request_ms) {
  RequestHandler handle = [&](RequestEnvironment& r) { HandleRequest(r, engine); };
  unsigned seconds = static_cast<unsigned>(limits.request_ms / 1000);
  fastcgi::ServeOptions options;
  options.limits = limits;
  std::string stopped = TimeLimitMessage(seconds);
  options.on_time_limit = [&] { WriteOnce(2, stopped); };
  fastcgi::ServeFastCgi(0, [&](fastcgi::Request& call) {
    FastCgiVariables variables(call);
    FastCgiInput input(call);
    FastCgiWriter output(call);
    RequestEnvironment request(variables, input, output);
    WatchRequestTime(seconds);
    int64_t began = ClockMs(CLOCK_MONOTONIC);
    board.BeginRequest(ClockMs(CLOCK_REALTIME));
    int status = RunRequest(request, handle);
    // Before End, which lets the request's parameters go (the line names
    // its method and client).
    NoteDuration(variables, began, slow_request_ms);
    call.End(status);
    board.EndRequest(ClockMs(CLOCK_REALTIME));
    EndRequestWatch();
  }, options);
  return 0;
}

}  // namespace

int main(int, char** argv) {
  ProcessVariables variables;
  bool persistent = fastcgi::StandardInputIsListeningSocket();
  // The process's settings, read once (a FastCGI request reads them anew
  // from its parameters). A bad one stops a FastCGI process here, with its
  // line in the log, rather than failing every request; a CGI request shows
  // it on the internal error page (CaptureRequest), and the process runs
  // on the defaults until then.
  DeploymentSettings settings = ReadDeploymentSettings(variables);
  if (persistent && !settings.fault.empty()) {
    LogFailedRequest(variables, "not started", Failure(kNotConfiguredCode, settings.fault));
    return kExitBadSetting;
  }
  unsigned time_limit = settings.time_limit;
  // Nothing a request waits for (a body that never comes, a file or a
  // server that never answers) holds the web server's slot past this; a
  // long-lived process arms it for each request.
  const char* program = argv[0] ? argv[0] : "quilmaro.exe";
  const char* slash = std::strrchr(program, '/');
  const char* name = slash ? slash + 1 : program;
  LimitRunningTime(name, persistent ? 0 : time_limit);
  const std::string& database = settings.database;
  const Backend& backend = BackendFor(database);  // told once, passed on
#if QUILMARO_DELEGATE
  // This program is linked whole, for a fast start, and reads SQLite alone.
  // An Access file or a PostgreSQL server needs readers loaded at run time,
  // which its companion carries; it takes over the request (or the
  // listening socket) untouched.
  if (backend.needs_companion) ReplaceWithCompanion("quilmaro-full.exe", argv);
#endif
  // A reader that goes away must not end the request: writes to a closed pipe
  // then fail quietly, as every write may.
  std::signal(SIGPIPE, SIG_IGN);
  if (QUILMARO_STORAGE_ARENA) UseStorageArena();
  // Before a byte of a request is read, the process is confined to what a
  // request needs: the two templates that WriteTopTemplate and
  // WriteBottomTemplate copy, and the database (a listening socket already
  // open needs no right).
  // The pool's status record is made while the folder is still within reach.
  StatusBoard board;
  if (persistent) {
    std::string why = board.Open(settings.status_dir, database);
    if (!why.empty()) WriteOnce(2, std::string(name) + ": no status record: " + why + "\n");
  }
  if (QUILMARO_SANDBOX) {
    SandboxAllowance allowance =
        RequestAllowance({"arriba.html", "abajo.html"}, database, backend.allow);
    // The record is made anew there when someone removes it.
    if (board.open()) allowance.write_within.push_back(settings.status_dir);
    EnterSandbox(allowance);
  }
  std::unique_ptr<DbEngine> engine = NewEngine(
      database, backend, persistent ? ProcessLife::kManyRequests : ProcessLife::kOneRequest);
  if (persistent) {
    fastcgi::Limits limits;
    limits.request_ms = limits.idle_ms = int64_t{time_limit} * 1000;
    limits.max_body = static_cast<size_t>(settings.max_body);
    // Room for a few requests of the largest size at once, whatever the body
    // limit.
    limits.max_buffered =
        std::max(limits.max_buffered, 4 * (fastcgi::kMaxParamsBytes + limits.max_body));
    // Idle connections cost a descriptor each; a few are kept for the
    // database, the templates and the log. QUILMARO_MAX_CONNECTIONS asks
    // for fewer; more than the descriptors allow could not be accepted.
    size_t descriptors = RaiseDescriptorLimit();
    size_t room = descriptors > 64 ? descriptors - 32 : 32;
    limits.max_connections =
        settings.max_connections > 0
            ? std::min(room, static_cast<size_t>(settings.max_connections))
            : room;
    return ServePersistent(*engine, limits, board, settings.slow_request_ms);
  }
  DescriptorInput input(0);
  DescriptorWriter output(1);
  RequestEnvironment request(variables, input, output, &settings);
  int64_t began = ClockMs(CLOCK_MONOTONIC);
  int status = RunRequest(request, [&](RequestEnvironment& r) { HandleRequest(r, *engine); });
  NoteDuration(variables, began, settings.slow_request_ms);
  // Every byte already went out by write(2); open files and connections go
  // with the process.
  EndProcess(status);
}
