// The state of the hours query module: its settings and the two section
// totals of the report. One request per process, so one of each.
#pragma once

#include <cstdint>
#include <string>

struct AppSettings {
  std::string base_url;
  std::string link_prefix;
  std::string script_name;
  std::string option;
  std::string database_path;
  std::string home_page_url;
};

extern AppSettings app_settings;
extern int32_t community_total;
extern int32_t professional_total;
