// The connection's secrets kept out of every message that may reach a page,
// a log or a terminal.
#pragma once

#include <string>

// The message with the URI, and every password that it or the environment
// holds, cut out; line breaks folded into blanks. For any text from libpq or
// the server that may reach a page or a terminal.
std::string ScrubConnectionSecrets(std::string message, const std::string& uri);

// Everything between double quotes cut out: libpq's complaints about a URI
// quote the part of it that they could not read.
std::string WithoutQuotedParts(const std::string& text);
