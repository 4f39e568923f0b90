#include "gateway/entry.h"

#include "gateway/error_log.h"
#include "gateway/form_fields.h"
#include "platform/failure.h"
#include "platform/numbers.h"

namespace {

// One step of the page: a failure inside it abandons that step alone.
template <typename Step>
void Attempt(Step step) {
  try {
    step();
  } catch (const Failure&) {
  } catch (const std::exception&) {
  }
}

}  // namespace

int RunRequest(RequestEnvironment& request, const RequestHandler& handle_request) {
  try {
    CaptureRequest(request);
    ReadFormInput(request);
    handle_request(request);
  } catch (const RequestEnd& end) {
    return end.status;
  } catch (...) {
    Failure failure = CurrentFailure();
    request.failure_text =
        failure.description() + " Error Number = " + SignPositionText(failure.code());
    WriteFailurePage(request);
    LogFailedRequest(request.variables, "internal error page", failure);
    return kExitInternalError;
  }
  return kExitNormal;
}

void WriteFailurePage(RequestEnvironment& r) {
  // A file is rewound to where this response began, never further; a stream
  // (a pipe, a socket, a file opened for appending) cannot take back what it
  // was given.
  bool rewound = false;
  Attempt([&] { rewound = r.output.Rewind(); });
  bool at_start = rewound || r.lines_written == 0;
  // A web server wants a header block first; lines already sent down a
  // stream carried one, and a rewound file starts again from nothing.
  Attempt([&] {
    if (!at_start) return;
    WriteLine(r, "Content-Type: text/html; charset=windows-1252");
    WriteLine(r, "");
  });
  Attempt([&] { WritePageHead(r, "Internal Error"); });
  Attempt([&] { WriteLine(r, "<H1>Error in " + r.SCRIPT_NAME + "</H1>"); });
  Attempt([&] { WriteLine(r, "The following internal error has occurred:"); });
  Attempt([&] { WriteLine(r, "<PRE>" + r.failure_text + "</PRE>"); });
  Attempt([&] { WriteLine(r, "<I>Please</I> note what you were doing when this problem occurred, "); });
  Attempt([&] { WriteLine(r, "so we can identify and correct it. Write down the Web page you were "); });
  Attempt([&] { WriteLine(r, "using, any data you may have entered into a form or search box, "); });
  Attempt([&] { WriteLine(r, "and anything else that may help us duplicate the problem."); });
  Attempt([&] { WriteLine(r, "Then contact the administrator of this service: "); });
  Attempt([&] { WriteLine(r, "<A HREF=\"mailto:" + r.settings.admin + "\">"); });
  Attempt([&] { WriteLine(r, "<ADDRESS>&lt;" + r.settings.admin + "&gt;</ADDRESS></A>"); });
  Attempt([&] { WritePageTail(r); });
  Attempt([&] {
    if (rewound) r.output.CutHere();
  });
}
