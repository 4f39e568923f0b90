// The application's entry: frame, settings, and the route by method and option.
#include "hours_query/routing.h"

#include "gateway/entry.h"
#include "gateway/request.h"
#include "hours_query/hours_report.h"
#include "hours_query/page_frame.h"
#include "hours_query/query_form.h"
#include "hours_query/settings.h"
#include "hours_query/state.h"
#include "platform/codepage.h"
#include "templates/template_copier.h"

void HandleRequest() {
  WriteTopTemplate();
  LoadSettings();
  std::string method = UpperCaseCp1252(request.REQUEST_METHOD);
  if (method == "GET") {
    HandleGet();
  } else if (method == "POST") {
    HandlePost();
  } else {
    ShowNotice(CP1252("Llamada no válida"));
  }
  WriteBottomTemplate();
}

void HandleGet() {
  if (!app_settings.option.empty()) ShowNotice(CP1252("Opción no válida"));
  ShowQueryForm();
}

void HandlePost() {
  if (!app_settings.option.empty()) ShowNotice(CP1252("opcion no válida"));
  RunHoursQuery();
}
