#include "hours_query/routing.h"

#include "hours_query/hours_report.h"
#include "hours_query/login_binding.h"
#include "hours_query/page_frame.h"
#include "hours_query/query_form.h"
#include "hours_query/settings.h"
#include "platform/codepage.h"
#include "templates/template_copier.h"

void HandleRequest(RequestEnvironment& request, DbEngine& engine) {
  HoursQuery q(request, engine);
  WriteTopTemplate(request);
  LoadSettings(q);
  std::string method = UpperCaseCp1252(request.REQUEST_METHOD);
  if (method == "GET") {
    HandleGet(q);
  } else if (method == "POST") {
    HandlePost(q);
  } else {
    ShowNotice(q, CP1252("Llamada no válida"));
  }
  WriteBottomTemplate(request);
}

void HandleGet(HoursQuery& q) {
  if (!q.settings.option.empty()) ShowNotice(q, CP1252("Opción no válida"));
  ShowQueryForm(q);
}

void HandlePost(HoursQuery& q) {
  if (!q.settings.option.empty()) ShowNotice(q, CP1252("opcion no válida"));
  RequireLogin(q);
  RunHoursQuery(q);
}
