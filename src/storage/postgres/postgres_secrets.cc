// What a message from libpq or the server may hold of the connection's
// secrets, cut out before it reaches a page, a log or a terminal.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "storage/postgres/postgres_secrets.h"

namespace {

std::string PercentDecoded(std::string_view text) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The passwords that a URI spells: after the user in the authority
// ("user:secret@host"), and in a "password=" parameter; each as written and
// percent-decoded.
std::vector<std::string> UriPasswords(const std::string& uri) {
  std::vector<std::string> found;
  size_t scheme = uri.find("://");
  if (scheme == std::string::npos) return found;
  size_t start = scheme + 3;
  size_t at = uri.find('@', start);
  size_t slash = uri.find('/', start);
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
    size_t colon = uri.find(':', start);
    if (colon != std::string::npos && colon < at)
      found.push_back(uri.substr(colon + 1, at - colon - 1));
  }
  size_t query = uri.find('?', start);
  while (query != std::string::npos) {
    size_t end = uri.find('&', query + 1);
    std::string param =
        uri.substr(query + 1, end == std::string::npos ? std::string::npos : end - query - 1);
    size_t eq = param.find('=');
    if (eq != std::string::npos && PercentDecoded(param.substr(0, eq)) == "password")
      found.push_back(param.substr(eq + 1));
    query = end;
  }
  size_t raw = found.size();
  for (size_t i = 0; i < raw; ++i) found.push_back(PercentDecoded(found[i]));
  return found;
}

}  // namespace

std::string WithoutQuotedParts(const std::string& text) {
  std::string out;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      out += quoted ? "\"..." : "\"";
    } else if (!quoted) {
      out += c;
    }
  }
  return out;
}

std::string ScrubConnectionSecrets(std::string message, const std::string& uri) {
  std::vector<std::string> secrets = UriPasswords(uri);
  secrets.push_back(uri);
  if (const char* env = std::getenv("PGPASSWORD")) secrets.push_back(env);
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at; (at = message.find(secret)) != std::string::npos;)
      message.replace(at, secret.size(), "***");
  }
  // libpq ends its messages with a line break and puts one, and a tab, between
  // the parts of a message; the page shows one line.
  std::string folded;
  for (char c : message) {
    bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (!blank) {
      folded += c;
    } else if (!folded.empty() && folded.back() != ' ') {
      folded += ' ';
    }
  }
  while (!folded.empty() && folded.back() == ' ') folded.pop_back();
  return folded;
}
