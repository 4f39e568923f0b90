#include "storage/postgres/postgres_pipeline.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/codepage.h"
#include "storage/postgres/libpq_library.h"
#include "storage/postgres/postgres_engine.h"
#include "storage/postgres/postgres_row_set.h"
#include "storage/postgres/postgres_secrets.h"

namespace {

// Sends the statement and takes its result without blocking past the
// deadline: the last result, as PQexec gives it, or nullptr on timeout.
PGresult* ExecWithinDeadline(PGconn* conn, const std::string& sql, Clock::time_point deadline,
                             bool& timed_out) {
  const LibPq& pq = Pq();
  timed_out = false;
  if (pq.setnonblocking(conn, 1) != 0 || !pq.send_query(conn, sql.c_str())) return nullptr;
  for (int pending; (pending = pq.flush(conn)) != 0;) {
    if (pending < 0) return nullptr;
    if (!WaitForSocket(conn, true, deadline)) return timed_out = true, nullptr;
    if (!pq.consume_input(conn)) return nullptr;
  }
  PGresult* last = nullptr;
  for (;;) {
    while (pq.is_busy(conn)) {
      if (!WaitForSocket(conn, false, deadline)) {
        if (last) pq.clear(last);
        return timed_out = true, nullptr;
      }
      if (!pq.consume_input(conn)) break;
    }
    PGresult* result = pq.get_result(conn);
    if (!result) return last;
    if (last) pq.clear(last);
    last = result;
  }
}

// The name of a statement prepared on a session: its text's digest, so
// that a session which holds the name (one a pooler lends to another client
// of this program) holds the same text.
std::string PreparedName(const std::string& text) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  char name[32];
  snprintf(name, sizeof name, "quilmaro_%016llx", static_cast<unsigned long long>(h));
  return name;
}

bool IsSqlState(const PGresult* result, const char* state) {
  const char* got = result ? Pq().result_error_field(result, PG_DIAG_SQLSTATE) : nullptr;
  return got && strcmp(got, state) == 0;
}

bool Flush(PGconn* conn, Clock::time_point deadline) {
  const LibPq& pq = Pq();
  for (int pending; (pending = pq.flush(conn)) != 0;) {
    if (pending < 0) return false;
    if (!WaitForSocket(conn, true, deadline)) return false;
    if (!pq.consume_input(conn)) return false;
  }
  return true;
}

// The next result of the pipeline, nullptr at the end of one statement's,
// or when the connection is lost, or at the deadline (timed_out).
PGresult* NextResult(PGconn* conn, Clock::time_point deadline, bool& timed_out) {
  const LibPq& pq = Pq();
  while (pq.is_busy(conn)) {
    if (!WaitForSocket(conn, false, deadline)) {
      timed_out = true;
      return nullptr;
    }
    if (!pq.consume_input(conn)) break;
  }
  return pq.get_result(conn);
}

// One page's sending: the steps queued, then their answers taken one by one.
class Pipeline {
 public:
  Pipeline(PipelineSession& session, const std::vector<Statement>& statements,
           std::vector<PageOutcome>& outcomes)
      : s_(session), statements_(statements), outcomes_(outcomes) {}

  PageSending Run() {
    bool sent = Queue();
    outcomes_.assign(statements_.size(), PageOutcome{});
    lost_ = !sent;
    for (const Step& step : steps_)
      if (!TakeAnswer(step)) return PageSending::kTimedOut;
    FailUnsent();
    return Finish();
  }

 private:
  // What is sent, in order: a step of the transaction, a statement's
  // preparation, or a statement (its index).
  struct Step {
    int statement = -1;
    std::string prepared;  // the name a preparation makes
  };

  // The transaction's steps and the statements, in the pipeline and
  // flushed; false when the connection would not take them all.
  bool Queue() {
    const LibPq& pq = Pq();
    sending_ = pq.setnonblocking(s_.conn, 1) == 0 && pq.enter_pipeline_mode(s_.conn) == 1;
    static const std::string begin = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
                             timeout = "SET LOCAL statement_timeout = " +
                                       std::to_string(kStatementTimeoutMs),
                             commit = "COMMIT";
    Send(-1, begin, {});
    if (!s_.session_options) Send(-1, timeout, {});
    for (size_t i = 0; i < statements_.size(); ++i)
      Send(static_cast<int>(i), statements_[i].text, statements_[i].values);
    Send(-1, commit, {});
    return sending_ && pq.pipeline_sync(s_.conn) == 1 && Flush(s_.conn, s_.deadline);
  }

  // One step, with its values bound as binary int4. A long-lived process
  // prepares every step once, the transaction's own too: the server then
  // only binds and executes.
  void Send(int statement, const std::string& text, const std::vector<int32_t>& bound) {
    if (!sending_) return;
    const LibPq& pq = Pq();
    std::vector<Oid> types(bound.size(), kInt4Oid);
    std::vector<uint32_t> network(bound.size());
    std::vector<const char*> values(bound.size());
    std::vector<int> lengths(bound.size(), 4), formats(bound.size(), 1);
    for (size_t v = 0; v < bound.size(); ++v) {
      network[v] = htonl(static_cast<uint32_t>(bound[v]));
      values[v] = reinterpret_cast<const char*>(&network[v]);
    }
    int n = static_cast<int>(bound.size());
    if (s_.named) {
      std::string name = PreparedName(text);
      if (!s_.prepared.count(name)) {
        // The program's text is Windows-1252; the session's is UTF-8.
        sending_ = pq.send_prepare(s_.conn, name.c_str(), Utf8FromCp1252(text).c_str(), n,
                                   types.data());
        steps_.push_back({-1, name});
      }
      sending_ = sending_ && pq.send_query_prepared(s_.conn, name.c_str(), n, values.data(),
                                                    lengths.data(), formats.data(), 0);
    } else {
      sending_ = pq.send_query_params(s_.conn, Utf8FromCp1252(text).c_str(), n, types.data(),
                                      values.data(), lengths.data(), formats.data(), 0);
    }
    steps_.push_back({statement, {}});
  }

  // The step's answer, and the null that ends it; false at the deadline.
  bool TakeAnswer(const Step& step) {
    const LibPq& pq = Pq();
    bool timed_out = false;
    PGresult* result = lost_ ? nullptr : NextResult(s_.conn, s_.deadline, timed_out);
    if (timed_out) return false;
    if (!result) lost_ = true;
    ExecStatusType status = result ? pq.result_status(result) : PGRES_FATAL_ERROR;
    bool ok = status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
    if (!ok && status != PGRES_PIPELINE_ABORTED) {
      if (s_.named && (IsSqlState(result, "26000") || IsSqlState(result, "42P05")))
        names_missing_ = true;
      if (!earlier_) earlier_ = StatementFailure(result, s_.conn, s_.uri);
    }
    if (step.statement >= 0) {
      PageOutcome& o = outcomes_[step.statement];
      if (ok) {
        o.result = result;
        result = nullptr;
      } else {
        o.failure = earlier_ ? *earlier_ : StatementFailure(result, s_.conn, s_.uri);
      }
    } else if (ok && !step.prepared.empty()) {
      s_.prepared.insert(step.prepared);
    }
    if (result) pq.clear(result);
    while (!lost_) {
      PGresult* extra = NextResult(s_.conn, s_.deadline, timed_out);
      if (timed_out) return false;
      if (!extra) break;
      pq.clear(extra);
    }
    return true;
  }

  // Statements never sent (the connection went while sending) fail as the
  // step before them did.
  void FailUnsent() {
    for (PageOutcome& o : outcomes_)
      if (!o.result && !o.failure)
        o.failure = earlier_ ? *earlier_ : StatementFailure(nullptr, s_.conn, s_.uri);
  }

  // The sync, the pipeline left, and a transaction that a failure left open
  // and aborted rolled back.
  PageSending Finish() {
    const LibPq& pq = Pq();
    bool timed_out = false;
    if (!lost_) {
      PGresult* sync = NextResult(s_.conn, s_.deadline, timed_out);
      if (timed_out) return PageSending::kTimedOut;
      lost_ = !sync || pq.result_status(sync) != PGRES_PIPELINE_SYNC;
      if (sync) pq.clear(sync);
    }
    if (lost_ || pq.exit_pipeline_mode(s_.conn) != 1 || pq.status(s_.conn) != CONNECTION_OK) {
      // A connection lost after every statement answered served the page.
      bool answered = std::all_of(outcomes_.begin(), outcomes_.end(),
                                  [](const PageOutcome& o) { return o.result != nullptr; });
      return answered ? PageSending::kDone : PageSending::kLost;
    }
    if (pq.transaction_status(s_.conn) != PQTRANS_IDLE) {
      PGresult* r = ExecWithinDeadline(s_.conn, "ROLLBACK", s_.deadline, timed_out);
      if (r) pq.clear(r);
    }
    return names_missing_ ? PageSending::kNamesMissing : PageSending::kDone;
  }

  PipelineSession& s_;
  const std::vector<Statement>& statements_;
  std::vector<PageOutcome>& outcomes_;
  std::vector<Step> steps_;
  bool sending_ = false;  // every step so far went into the pipeline
  bool lost_ = false;     // no more answers come
  bool names_missing_ = false;
  std::optional<Failure> earlier_;  // the first failure, which stands for those after it
};

}  // namespace

void ClearOutcomes(std::vector<PageOutcome>& outcomes) {
  for (PageOutcome& o : outcomes)
    if (o.result) Pq().clear(o.result);
  outcomes.clear();
}

PageSending SendPage(PipelineSession& session, const std::vector<Statement>& statements,
              std::vector<PageOutcome>& outcomes) {
  return Pipeline(session, statements, outcomes).Run();
}

Failure StatementFailure(const PGresult* result, PGconn* conn, const std::string& uri) {
  const LibPq& pq = Pq();
  const char* primary = result ? pq.result_error_field(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* state = result ? pq.result_error_field(result, PG_DIAG_SQLSTATE) : nullptr;
  std::string text = pq.error_message(conn);
  if (primary)
    text = std::string(primary) + (state ? " (SQLSTATE " + std::string(state) + ")" : "");
  return Failure(kPostgresStatementCode, Cp1252FromUtf8(ScrubConnectionSecrets(text, uri)));
}
