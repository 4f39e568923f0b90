// One FastCGI connection from the web server, serving one request at a time.
//
// The descriptor is non-blocking. Receive() takes what the socket holds now
// and buffers records until a request is complete: its parameters ended, and
// its body there up to CONTENT_LENGTH (or to its end when no length was
// sent). Only then is it ready() to run, so a peer that sends slowly, or not
// at all, costs a buffer and never a waiting process. While a request runs,
// what the socket has no room for waits in the connection's Outbox (memory,
// then a memory file), so a peer that reads slowly costs its connection and
// not the process; only when the outbox cannot take more does a send wait,
// at most until the request's deadline.
//
// The files: connection.cc the connection's life (opening, closing, the
// budget, deadlines, the blocking use), connection_input.cc the records
// received, connection_output.cc the answers sent.
//
//   Connection connection(fd, limits);
//   while (Request* r = connection.NextRequest()) {   // or Receive()/Take()
//     ... r->Param("REQUEST_METHOD"), r->ReadStdin(...), r->Write(...) ...
//     r->End(exit_status);
//   }
//
// Management records are answered and other request ids refused or ignored.
// A malformed record, a stream the web server cut off, a failed write or a
// deadline passed closes the connection; nothing is raised.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/fastcgi/buffer_budget.h"
#include "gateway/fastcgi/limits.h"
#include "gateway/fastcgi/outbox.h"
#include "gateway/fastcgi/records.h"

namespace fastcgi {

class Connection;

class Request {
 public:
  uint16_t id() const { return id_; }
  bool keep_connection() const { return keep_connection_; }
  // The web server asked to abort it before it ran (such a request is ended
  // by the layer and never handed to the application).
  bool aborted() const { return aborted_; }
  bool ended() const { return ended_; }
  // The connection was closed at the request's time limit.
  bool timed_out() const { return timed_out_; }
  // Bytes of output sent or handed to the kernel, STDOUT content only.
  uint64_t output_bytes() const { return output_bytes_; }

  // In the order sent; the views stay valid until the request ends.
  const std::vector<NameValue>& Params() const { return params_; }
  // The first parameter of that name; none when it was not sent.
  std::optional<std::string_view> Param(std::string_view name) const;

  // Up to size bytes of the body, which is already buffered: 0 at its end.
  size_t ReadStdin(char* buffer, size_t size);

  // Adds bytes to the response; they are sent at Flush or End, or once more
  // than kStreamThreshold bytes are gathered.
  void Write(std::string_view bytes);
  // Sends what Write added as FCGI_STDOUT records, in one system call where
  // the kernel takes it all.
  void Flush();
  // Sends the rest of the response, the empty STDOUT record and
  // FCGI_END_REQUEST together; the connection is then closed (once the web
  // server's unread input is drained) unless it asked to keep it. Once only.
  void End(int32_t app_status);

 private:
  friend class Connection;
  explicit Request(Connection& connection) : connection_(connection) {}
  void Reset(uint16_t id, bool keep_connection);
  // Sends the output as STDOUT records and then tail, in as few calls as the
  // kernel allows; what it has no room for is queued (or, when the outbox is
  // full, waited for no longer than the deadline).
  void SendOutput(std::string_view tail);
  // Puts a batch of STDOUT records of the output (from at) in parts, after
  // `earlier`; returns how many parts.
  int GatherRecords(::iovec* parts, char (*headers)[kHeaderSize], size_t& at);
  bool Complete() const;

  Connection& connection_;
  uint16_t id_ = 0;
  bool keep_connection_ = false;
  bool params_done_ = false;
  bool stdin_done_ = false;
  bool aborted_ = false;
  bool ended_ = false;
  bool timed_out_ = false;
  int64_t deadline_ = 0;
  // CONTENT_LENGTH as the body to wait for; -1 to wait for the body's end.
  int64_t wanted_ = -1;
  std::string params_bytes_;
  std::vector<NameValue> params_;
  std::string body_;
  size_t body_at_ = 0;
  std::string output_;
  uint64_t output_bytes_ = 0;
};

class Connection {
 public:
  // Takes the descriptor (-1: none yet) and closes it when done; makes it
  // non-blocking.
  explicit Connection(int fd = -1, const Limits& limits = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts over on another descriptor (nonblocking: it is already, as
  // accept4 made it). What it buffers is charged to budget, when given.
  void Adopt(int fd, const Limits& limits = {}, bool nonblocking = false,
             BufferBudget* budget = nullptr);
  void Close();
  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Reads what the socket holds now (one call, without waiting) and takes
  // the whole records buffered, up to a request that is complete.
  void Receive();
  // A complete request waits to run.
  bool ready() const { return phase_ == Phase::kReady; }
  // A request has begun (BEGIN_REQUEST came) and has not ended.
  bool under_way() const { return phase_ == Phase::kReceiving || phase_ == Phase::kReady ||
                                  phase_ == Phase::kRunning; }
  // The ready request, handed to the application; End (or NextRequest, or
  // a Take after it) ends it.
  Request* Take();
  // Answers wait for the peer to read: the caller waits for the socket to
  // take output, then calls SendPending.
  bool wants_output() const { return !outbox_.empty(); }
  void SendPending();
  // Nothing of the peer's is left to answer: no request under way, no
  // answer waiting to be sent, no record begun, nothing unread in the
  // socket. A stopping process closes such a connection and keeps the rest.
  bool Quiet();
  // Bytes of a request not yet complete that it holds (records begun,
  // parameters, body); 0 for one that is complete, running, or answered.
  size_t partial_bytes() const;
  // Refuses the request it is receiving (FCGI_OVERLOADED, when the socket
  // takes it) and closes: the budget needs its room.
  void Evict();
  // When this connection must be let go (monotonic milliseconds).
  int64_t deadline() const { return deadline_; }
  // Closes the connection when its deadline has passed. True when a request
  // under way was stopped so (then END_REQUEST went out if it could).
  bool ExpireAt(int64_t now);
  // sendmsg calls made so far.
  uint64_t sends() const { return sends_; }

  // Blocking use, for one connection alone: waits (up to the deadlines) for
  // the next complete request, ending the one before. Null when the
  // connection ends first. timed_out is set when a deadline closed it.
  Request* NextRequest(bool* timed_out = nullptr);

 private:
  friend class Request;
  enum class Phase { kIdle, kReceiving, kReady, kRunning, kDraining };

  // Takes the whole records buffered, until a request is complete or a
  // management answer waits to be read.
  void TakeRecords();
  // False when the record is malformed (the connection is closed then).
  bool Handle(const RecordHeader& header, std::string_view content);
  bool Manage(const RecordHeader& header, std::string_view content);
  bool BeginRequest(const RecordHeader& header, std::string_view content);
  bool RequestRecord(const RecordHeader& header, std::string_view content);
  // Refuses the request under way with FCGI_OVERLOADED (true: not malformed).
  bool Overloaded();
  // After End: keep the connection, close it, or drain what the peer still
  // sends before closing (a socket closed with unread input is reset, and
  // the reset can lose the response).
  void RequestEnded();
  void Idle();
  // Sends all the parts, in one system call unless the kernel takes less;
  // what the socket has no room for is queued in the outbox, or when that
  // is full waited for until the deadline. False when the connection closed.
  bool Send(::iovec* parts, int count, int64_t deadline);
  // Waits for the socket to take output until the deadline; false (and the
  // connection closed at its time limit) when it does not.
  bool WaitForRoom(int64_t deadline);
  // Every answer of a finished request on a connection not kept went out.
  void OutputDone();
  void Queue(std::string_view bytes);
  // True when every answer went out and the connection stays open.
  bool TrySendPending();
  // The finished request's empty STDIN record is among the bytes buffered.
  bool BodyEndBuffered() const;
  // The request's time limit passed: END_REQUEST if the stream is between
  // records and the socket has room, then the connection is closed.
  void TimeOut();
  void Fail() { Close(); }
  // Charges n more buffered bytes to the budget; false when it has no room.
  bool Charge(size_t n);
  // Charges the record begun in in_; false (the connection is to close) when
  // the budget has no room for it.
  bool ChargeRecordBegun();
  void Uncharge();
  // Frees every buffer (a closed connection keeps no capacity).
  void FreeBuffers();

  int fd_;
  BufferBudget* budget_ = nullptr;
  size_t kept_ = 0;  // the capacity kept while closed (BufferBudget::Keep)
  size_t charged_ = 0;        // the request's parameters and body
  size_t begun_charged_ = 0;  // the bytes of in_ not yet taken as records
  Limits limits_;
  Phase phase_ = Phase::kIdle;
  int64_t deadline_ = 0;
  std::string in_;       // bytes received and not yet taken as records
  size_t in_at_ = 0;     // the start of the first record not taken
  Outbox outbox_;        // answers not yet sent
  bool close_when_sent_ = false;
  // A send stopped inside a record: no other record may follow.
  bool partial_ = false;
  bool taking_ = false;  // in TakeRecords: answers wait for the batch's end
  uint64_t sends_ = 0;
  Request request_;
  std::string scratch_;
};

}  // namespace fastcgi
