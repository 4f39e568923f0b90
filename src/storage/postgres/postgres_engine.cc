// The PostgreSQL engine's kept database and its pages: the connection kept
// between pages, and each page's statements answered in one round trip.
#include "storage/postgres/postgres_engine.h"

#include <poll.h>

#include <chrono>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/failure.h"
#include "storage/postgres/postgres_row.h"
#include "storage/postgres/libpq_library.h"
#include "storage/postgres/postgres_connect.h"
#include "storage/postgres/postgres_pipeline.h"
#include "storage/postgres/postgres_row_set.h"

namespace {

Failure NoAnswerFailure() {
  return Failure(kPostgresStatementCode, "The database server did not answer within " +
                                             std::to_string(kConversationSeconds) + " seconds.");
}

// What the engine keeps of one server: its connection, kept between the
// cycles of a page and between pages (a connection costs a server process
// of its own), with the statements prepared on it.
class PostgresClient : public KeptDatabase {
 public:
  PostgresClient(std::string uri, ProcessLife life)
      : uri_(std::move(uri)), long_lived_(life == ProcessLife::kManyRequests) {}
  ~PostgresClient() override { Drop(); }

  std::unique_ptr<PageReading> ReadPage(std::vector<Statement> statements) override;

  // A connection ready for a page, made anew when the kept one is gone.
  void EnsureConnected(Clock::time_point deadline);
  // The page's outcomes, one per statement, from its one round trip.
  std::vector<PageOutcome> RunPage(const std::vector<Statement>& statements,
                               Clock::time_point deadline);

 private:
  void Drop() {
    if (conn_) Pq().finish(conn_);
    conn_ = nullptr;
    prepared_.clear();
  }
  // Whether the connection can carry another page.
  bool Idle() const {
    const LibPq& pq = Pq();
    return conn_ && pq.status(conn_) == CONNECTION_OK &&
           pq.transaction_status(conn_) == PQTRANS_IDLE;
  }

  std::string uri_;
  PGconn* conn_ = nullptr;
  bool session_options_ = false;  // the URI's options, sent at start-up, set the timeout
  // A long-lived process prepares named statements on its lasting
  // connection. A process of one request sends unnamed ones, which cost the
  // same once.
  const bool long_lived_;
  // Named statements until a server (a pooler's) lacks one or holds one
  // already: then unnamed ones for the rest of the process.
  bool named_ = true;
  std::unordered_set<std::string> prepared_;  // names prepared on conn_
};

// A page on the client: its statements, sent together at its first cycle's
// Query, and their outcomes handed out one per cycle. The client's own
// bound on the page's conversation starts with its first connect or
// statement: the statement timeout lives on the server, and a server that
// stops answering (stopped, cut off by a firewall that drops packets) would
// hold the request until its time limit.
class PostgresPage : public PageReading {
 public:
  PostgresPage(PostgresClient& client, std::vector<Statement> statements)
      : client_(client), statements_(std::move(statements)) {}
  ~PostgresPage() override { ClearOutcomes(outcomes_); }

  // A page answered hands out the rest of its outcomes without the server.
  bool WaitsOnServer() const override { return outcomes_.empty(); }
  std::unique_ptr<PageDatabase> Open() override;

  // The outcome of the cycle's statement: its rows, or its failure.
  std::unique_ptr<RowSet> Rows(size_t cycle);

 private:
  Clock::time_point Deadline() {
    if (!deadline_) deadline_ = Clock::now() + std::chrono::seconds(kConversationSeconds);
    return *deadline_;
  }

  PostgresClient& client_;
  std::vector<Statement> statements_;
  std::vector<PageOutcome> outcomes_;  // one per statement once answered
  size_t opened_ = 0;              // cycles opened
  std::optional<Clock::time_point> deadline_;
};

// A cycle of the page: the statement it runs is the page's next.
class PostgresCycle : public PageDatabase {
 public:
  PostgresCycle(PostgresPage& page, size_t cycle) : page_(page), cycle_(cycle) {}
  std::unique_ptr<RowSet> Query() override { return page_.Rows(cycle_); }
  void Close() override {}

 private:
  PostgresPage& page_;
  size_t cycle_;
};

std::unique_ptr<PageReading> PostgresClient::ReadPage(std::vector<Statement> statements) {
  return std::make_unique<PostgresPage>(*this, std::move(statements));
}

// The cycles after a page's first find their outcomes in hand: they need no
// connection, and one the server closed since it answered costs the page
// nothing.
std::unique_ptr<PageDatabase> PostgresPage::Open() {
  if (opened_ >= statements_.size()) throw UnannouncedCycleFailure();
  if (outcomes_.empty()) client_.EnsureConnected(Deadline());
  return std::make_unique<PostgresCycle>(*this, opened_++);
}

std::unique_ptr<RowSet> PostgresPage::Rows(size_t cycle) {
  if (outcomes_.empty()) outcomes_ = client_.RunPage(statements_, Deadline());
  PageOutcome& outcome = outcomes_[cycle];
  if (outcome.failure) throw *outcome.failure;
  if (!outcome.result) throw UnannouncedCycleFailure();  // its rows were handed out
  PGresult* result = outcome.result;
  outcome.result = nullptr;
  return PostgresRows(result);
}

void PostgresClient::EnsureConnected(Clock::time_point deadline) {
  if (conn_) {
    // An idle session has nothing to say: anything waiting on its socket is
    // the server closing it (a restart, an idle timeout, an administrator's
    // pg_terminate_backend), so a new connection is made in its place.
    pollfd ready = {Pq().socket(conn_), POLLIN, 0};
    if (poll(&ready, 1, 0) == 0 && Idle()) return;
    Drop();
  }
  ConnectParams p = SessionParams(uri_, deadline);
  session_options_ = p.session_options;
  conn_ = Connect(std::move(p), uri_);
}

// Sends a page again at most twice: once with unnamed statements when a
// server lacked a prepared one (or held one already), once on a new
// connection when the old one was lost before the page was answered. A
// read-only page may run twice; the report sees only the run that answered.
// So a page whose connection was lost, or whose prepared statements a
// pooler's server did not hold, is sent again whole, and the report still
// reads one state of the database.
std::vector<PageOutcome> PostgresClient::RunPage(const std::vector<Statement>& statements,
                                             Clock::time_point deadline) {
  std::vector<PageOutcome> outcomes;
  bool reconnected = false, renamed = false;
  for (;;) {
    if (!conn_) EnsureConnected(deadline);  // the page's Open has just seen to a kept one
    PipelineSession session{conn_, uri_, deadline, long_lived_ && named_, prepared_,
                            session_options_};
    PageSending sent = SendPage(session, statements, outcomes);
    if (sent == PageSending::kTimedOut) {
      Drop();  // what it would answer later belongs to no one
      ClearOutcomes(outcomes);
      throw NoAnswerFailure();
    }
    if (sent == PageSending::kLost || !Idle()) Drop();
    if (sent == PageSending::kDone) return outcomes;
    if (sent == PageSending::kNamesMissing) {
      if (renamed) return outcomes;  // cannot happen: unnamed statements name nothing
      renamed = true;
      named_ = false;
    } else {  // lost
      if (reconnected || SecondsLeft(deadline) <= 0) return outcomes;  // the failures stand
      reconnected = true;
    }
    ClearOutcomes(outcomes);
  }
}

}  // namespace

// Connects on the first cycle, not here: a failure to connect is each
// cycle's, as a statement's is.
std::unique_ptr<KeptDatabase> OpenPostgresBackend(const std::string& uri, ProcessLife life) {
  return std::make_unique<PostgresClient>(uri, life);
}
