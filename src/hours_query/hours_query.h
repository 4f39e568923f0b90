// One request's state in the hours query: what the gateway captured, the
// process's database engine, the settings and the two section totals. Made
// afresh for each request, so nothing of one request reaches the next.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/request.h"
#include "platform/failure.h"
#include "storage/database.h"

struct AppSettings {
  std::string base_url;
  std::string link_prefix;
  std::string script_name;
  std::string option;
  std::string database_path;
  std::string home_page_url;
};

struct HoursQuery {
  HoursQuery(RequestEnvironment& request, DbEngine& engine) : request(request), engine(engine) {}

  RequestEnvironment& request;
  DbEngine& engine;
  AppSettings settings;
  // The report's reading of the database, its statements announced once;
  // its three cycles open it in turn.
  std::unique_ptr<PageReading> page;
  int32_t community_total = 0;
  int32_t professional_total = 0;
  // The failure that the query's trap is handling, kept so that the page it
  // calls can show the description while the caller passes only the code.
  Failure handled_failure{0, ""};
};

inline void WriteLine(HoursQuery& q, std::string_view text) { WriteLine(q.request, text); }
