// Errors of the importer's own are for a person at a terminal or in the
// journal, so they carry plain text.
#pragma once

#include <string>

struct ImportError {
  std::string message;
};
