// A page of statements written for the test, as they are (in no dialect's
// words), on an engine: its cycles run them in order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/database.h"

inline std::unique_ptr<PageReading> PageOf(DbEngine& engine, const std::string& setting,
                                           const std::vector<Statement>& statements) {
  return engine.ReadPage(setting, [&](SqlDialect) { return statements; });
}
