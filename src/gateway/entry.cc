#include "gateway/entry.h"

#include <functional>

#include "gateway/error_log.h"
#include "gateway/form_fields.h"
#include "gateway/request.h"
#include "platform/failure.h"
#include "platform/handles.h"
#include "platform/numbers.h"
#include "platform/process.h"

namespace {

// One step of the page: a failure inside it abandons that step alone.
void Attempt(const std::function<void()>& step) {
  try {
    step();
  } catch (const Failure&) {
  } catch (const std::exception&) {
  }
}

}  // namespace

void RunRequest() {
  try {
    CaptureRequest();
    ReadFormInput();
    HandleRequest();
  } catch (...) {
    Failure failure = CurrentFailure();  // lets a harness's ProcessEnd pass
    request.failure_text =
        failure.description() + " Error Number = " + SignPositionText(failure.code());
    WriteFailurePage();
    LogFailedRequest("internal error page", failure);
    EndProcess(kExitInternalError);
  }
  EndProcess(kExitNormal);
}

void WriteFailurePage() {
  Handle out = request.stdout_handle;
  bool at_start = false;
  Attempt([&] { at_start = SetFilePointerToStart(out) || lines_written == 0; });
  // A web server wants a header block first; lines already sent down a pipe
  // carried one, and a rewound file starts again from nothing.
  Attempt([&] {
    if (!at_start) return;
    WriteLine("Content-Type: text/html; charset=windows-1252");
    WriteLine("");
  });
  Attempt([] { WritePageHead("Internal Error"); });
  Attempt([] { WriteLine("<H1>Error in " + request.SCRIPT_NAME + "</H1>"); });
  Attempt([] { WriteLine("The following internal error has occurred:"); });
  Attempt([] { WriteLine("<PRE>" + request.failure_text + "</PRE>"); });
  Attempt([] { WriteLine("<I>Please</I> note what you were doing when this problem occurred, "); });
  Attempt([] { WriteLine("so we can identify and correct it. Write down the Web page you were "); });
  Attempt([] { WriteLine("using, any data you may have entered into a form or search box, "); });
  Attempt([] { WriteLine("and anything else that may help us duplicate the problem."); });
  Attempt([] { WriteLine("Then contact the administrator of this service: "); });
  Attempt([] { WriteLine("<A HREF=\"mailto:" + request.admin_address + "\">"); });
  Attempt([] { WriteLine("<ADDRESS>&lt;" + request.admin_address + "&gt;</ADDRESS></A>"); });
  Attempt([] { WritePageTail(); });
  Attempt([&] { SetEndOfFile(out); });
}
