// One FastCGI connection from the web server, serving one request at a time.
//
//   Connection connection(fd);
//   while (Request* r = connection.NextRequest()) {
//     ... r->Param("REQUEST_METHOD"), r->ReadStdin(...), r->Write(...) ...
//     r->End(exit_status);
//   }
//
// Management records are answered and other request ids refused or ignored
// wherever records are read. A malformed record, a stream the web server cut
// off or a failed write closes the connection; nothing is raised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sys/uio.h>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/fastcgi/records.h"

namespace fastcgi {

// The largest PARAMS stream a request may send, all records together.
inline constexpr size_t kMaxParamsBytes = 1024 * 1024;

class Connection;

class Request {
 public:
  uint16_t id() const { return id_; }
  bool keep_connection() const { return keep_connection_; }
  // The web server asked to abort it (FCGI_ABORT_REQUEST), as far as the
  // records read so far tell.
  bool aborted() const { return aborted_; }
  bool ended() const { return ended_; }

  // In the order sent; the views stay valid until the request ends.
  const std::vector<NameValue>& Params() const { return params_; }
  // The first parameter of that name; none when it was not sent.
  std::optional<std::string_view> Param(std::string_view name) const;

  // Up to size bytes of the body, reading FCGI_STDIN records only as needed.
  // 0 at the end of the body (the empty STDIN record), after an abort, and
  // when the connection breaks.
  size_t ReadStdin(char* buffer, size_t size);

  // Adds bytes to the response; nothing is sent before Flush or End.
  void Write(std::string_view bytes);
  // Sends what Write added as FCGI_STDOUT records, in one system call where
  // the kernel takes it all.
  void Flush();
  // Reads what is left of the body, then sends the rest of the response, the
  // empty STDOUT record and FCGI_END_REQUEST together; closes the connection
  // unless the web server asked to keep it. Once only.
  void End(int32_t app_status);

 private:
  friend class Connection;
  explicit Request(Connection& connection) : connection_(connection) {}
  void Reset(uint16_t id, bool keep_connection);
  // Sends the output as STDOUT records and then tail, in as few calls as the
  // kernel allows.
  void SendOutput(std::string_view tail);

  Connection& connection_;
  uint16_t id_ = 0;
  bool keep_connection_ = false;
  bool params_done_ = false;
  bool stdin_done_ = false;
  bool aborted_ = false;
  bool ended_ = false;
  std::string params_bytes_;
  std::vector<NameValue> params_;
  // The STDIN record being read: where its unread content starts in the
  // connection's buffer and how much is left.
  size_t stdin_at_ = 0;
  size_t stdin_left_ = 0;
  std::string output_;
};

class Connection {
 public:
  // Takes the descriptor (-1: none yet) and closes it when done.
  explicit Connection(int fd = -1);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts over on another descriptor, keeping the buffers' memory.
  void Adopt(int fd);
  void Close();
  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Bytes received and not yet taken as records.
  bool HasBufferedInput() const { return end_ > begin_; }

  // Reads records until a responder request has sent all its parameters.
  // Null when the connection ends first (closed, broken or malformed).
  Request* NextRequest();

 private:
  friend class Request;
  enum class Read { kRecord, kEnd };

  // Waits for a whole record in the buffer, at begin_: the header is taken
  // into header, the content follows it (Dispatch takes it as a view). kEnd
  // at the end of the stream, on a failed read and on a malformed header
  // (the connection is closed then).
  Read ReadRecord(RecordHeader& header);
  void ConsumeRecord();
  // Handles a record that is not the active request's STDIN: management
  // records, the active request's PARAMS and ABORT, other ids. False when
  // the record is malformed (the connection is closed).
  bool Dispatch(const RecordHeader& header);
  bool BeginRequest(const RecordHeader& header, std::string_view content);
  // Sends all the parts, in one system call unless the kernel takes less; a
  // failure closes the connection.
  void Send(::iovec* parts, int count);
  void SendBytes(std::string_view bytes);
  void Fail() { Close(); }

  int fd_;
  std::vector<char> buffer_;
  size_t begin_ = 0;       // start of the record being handled
  size_t end_ = 0;         // end of the bytes received
  size_t record_size_ = 0; // the whole record, 0 when none is held
  bool active_ = false;    // a request has begun and not ended
  Request request_;
  std::string scratch_;
};

}  // namespace fastcgi
