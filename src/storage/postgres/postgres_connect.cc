#include "storage/postgres/postgres_connect.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/codepage.h"
#include "platform/failure.h"
#include "storage/postgres/libpq_library.h"
#include "storage/postgres/postgres_engine.h"

// The seconds left until the deadline, at least 0.
long SecondsLeft(Clock::time_point deadline) {
  return std::max<long>(
      0, std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count());
}

// Waits until the connection's socket is ready for what libpq wants, or the
// deadline passes (false).
bool WaitForSocket(PGconn* conn, bool for_writing, Clock::time_point deadline) {
  int remaining_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
  if (remaining_ms <= 0) return false;
  pollfd p = {Pq().socket(conn), static_cast<short>(POLLIN | (for_writing ? POLLOUT : 0)), 0};
  for (;;) {
    int n = poll(&p, 1, remaining_ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // libpq meets the error itself
  }
}

namespace {

Failure ConnectFailure(const std::string& why, const std::string& uri) {
  return Failure(kPostgresConnectCode, Cp1252FromUtf8("Cannot open the student hours database: " +
                                                      ScrubConnectionSecrets(why, uri)));
}

// libpq splits a URI at its first "@" and its first "/" or "?": a password
// holding one of them unencoded is read in pieces, and the pieces land in
// its messages as a host name or a port. A URI whose one "@" does not end
// the authority is refused without a word of its text.
bool UserPartIsClean(const std::string& uri) {
  size_t start = uri.find("://");
  if (start == std::string::npos) return true;  // a key=value string, quoted its own way
  start += 3;
  size_t authority_end = uri.find_first_of("/?", start);
  size_t at = uri.find('@', start);
  if (at == std::string::npos) return true;
  return (authority_end == std::string::npos || at < authority_end) &&
         uri.find('@', at + 1) == std::string::npos;
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  for (size_t from = 0;;) {
    size_t comma = text.find(',', from);
    items.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) return items;
    from = comma + 1;
  }
}

std::string JoinList(const std::vector<std::string>& items, size_t from) {
  std::string out;
  for (size_t i = from; i < items.size(); ++i) out += (i > from ? "," : "") + items[i];
  return out;
}

// The parameters with the host list cut to the hosts after the one that
// failed (as PQhost and PQport name it); false when it was the last, or the
// hosts are not the URI's to read (a service file's).
bool AfterFailedHost(ConnectParams& p, const char* failed_host, const char* failed_port) {
  if (!failed_host) return false;
  auto find = [&](const char* key) -> std::string* {
    for (size_t i = 0; i < p.keys.size(); ++i)
      if (p.keys[i] == key) return &p.values[i];
    return nullptr;
  };
  std::string* host = find("host");
  std::string* hostaddr = find("hostaddr");
  std::string* port = find("port");
  std::vector<std::string> hosts = SplitList(host ? *host : hostaddr ? *hostaddr : "");
  std::vector<std::string> addrs = hostaddr ? SplitList(*hostaddr) : std::vector<std::string>{};
  std::vector<std::string> ports = port ? SplitList(*port) : std::vector<std::string>{};
  if (hosts.size() < 2) return false;
  for (size_t i = 0; i + 1 < hosts.size(); ++i) {
    std::string name = hosts[i].empty() && i < addrs.size() ? addrs[i] : hosts[i];
    std::string its_port = ports.size() == hosts.size() ? ports[i] : ports.empty() ? "" : ports[0];
    if (name != failed_host || (failed_port && !its_port.empty() && its_port != failed_port))
      continue;
    if (host) *host = JoinList(hosts, i + 1);
    if (hostaddr) *hostaddr = JoinList(addrs, i + 1);
    if (port && ports.size() == hosts.size()) *port = JoinList(ports, i + 1);
    return true;
  }
  return false;
}

}  // namespace

ConnectParams SessionParams(const std::string& uri, Clock::time_point deadline) {
  const LibPq& pq = Pq();
  if (!UserPartIsClean(uri))
    throw Failure(kPostgresConnectCode,
                  "Cannot open the student hours database: invalid connection URI: an \"@\" "
                  "that does not end the user part; write \"@\", \"/\" and \"?\" in a user "
                  "name or password as %40, %2F and %3F");
  char* error = nullptr;
  PQconninfoOption* parsed = pq.conninfo_parse(uri.c_str(), &error);
  if (!parsed) {
    std::string why = error ? WithoutQuotedParts(error) : "out of memory";
    std::free(error);
    throw ConnectFailure("invalid connection URI: " + why, uri);
  }
  ConnectParams p;
  std::string options, timeout;
  for (PQconninfoOption* o = parsed; o->keyword; ++o) {
    if (!o->val) continue;
    std::string key = o->keyword;
    if (key == "options") {
      options = o->val;
    } else if (key == "connect_timeout") {
      timeout = o->val;
    } else if (key != "client_encoding") {
      p.keys.push_back(key);
      p.values.push_back(o->val);
    }
  }
  pq.conninfo_free(parsed);
  // The environment's settings count as the URI's own, which would replace
  // them otherwise.
  const char* env_options = std::getenv("PGOPTIONS");
  const char* env_timeout = std::getenv("PGCONNECT_TIMEOUT");
  if (options.empty() && env_options) options = env_options;
  if (timeout.empty()) timeout = env_timeout ? env_timeout : std::to_string(kConnectTimeoutSeconds);
  // Each host may take the connect timeout, none beyond the conversation's
  // deadline (libpq takes at least 2 s).
  long remaining = SecondsLeft(deadline);
  long asked = std::atol(timeout.c_str());
  if (asked <= 0 || asked > remaining) timeout = std::to_string(std::max(remaining, 1L));
  // A later -c of the same setting wins: the URI may lengthen the statement
  // timeout, never make the session writable.
  if (!options.empty()) {
    p.session_options = true;
    p.keys.push_back("options");
    p.values.push_back("-c statement_timeout=" + std::to_string(kStatementTimeoutMs) + " " +
                       options + " -c default_transaction_read_only=on");
  }
  for (auto [k, v] : {std::pair<std::string, std::string>{"connect_timeout", timeout},
                      {"client_encoding", "UTF8"},
                      {"fallback_application_name", "quilmaro"}}) {
    p.keys.push_back(k);
    p.values.push_back(v);
  }
  return p;
}

PGconn* Connect(ConnectParams p, const std::string& uri) {
  const LibPq& pq = Pq();
  std::string why;
  for (;;) {
    std::vector<const char*> keys, values;
    for (size_t i = 0; i < p.keys.size(); ++i) {
      keys.push_back(p.keys[i].c_str());
      values.push_back(p.values[i].c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* conn = pq.connectdb_params(keys.data(), values.data(), 0);
    if (!conn) throw Failure(kOutOfMemoryCode, "Out of memory");
    if (pq.status(conn) == CONNECTION_OK) return conn;
    why += pq.error_message(conn);
    bool more = AfterFailedHost(p, pq.host(conn), pq.port(conn));
    pq.finish(conn);
    if (!more) throw ConnectFailure(why, uri);
  }
}
