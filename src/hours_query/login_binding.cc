#include "hours_query/login_binding.h"

#include <optional>
#include <string>

#include "gateway/error_log.h"
#include "gateway/login_pattern.h"
#include "hours_query/page_frame.h"
#include "platform/codepage.h"
#include "platform/numbers.h"

namespace {

std::optional<std::string> LoginId(const HoursQuery& q) {
  return LoginStudentId(q.request.settings.login, q.request.REMOTE_USER);
}

}  // namespace

void RequireLogin(HoursQuery& q) {
  if (q.request.settings.login.empty() || LoginId(q)) return;
  LogLookup(q.request.variables, LookupEvent::kNoLogin);
  ShowNotice(q, CP1252("Para consultar sus horas tiene que iniciar sesión"));
}

void RefuseAnotherStudent(HoursQuery& q, int32_t student_id) {
  if (q.request.settings.login.empty()) return;
  std::optional<std::string> own = LoginId(q);
  if (own && *own == DecimalText(student_id)) return;
  LogLookup(q.request.variables, LookupEvent::kAnotherStudent);
  ShowNotice(q, CP1252("Sólo puede consultar sus propias horas de servicio social"));
}
