#include "gateway/fastcgi/connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace fastcgi {

namespace {

// Room for two whole records, so that a record always fits behind the one
// before it once the buffer is compacted.
constexpr size_t kBufferSize = 2 * kMaxRecord;
// STDOUT records per system call; IOV_MAX (1024) bounds it.
constexpr size_t kRecordsPerSend = 256;
// An output buffer grown past this by one large page is not kept for the next.
constexpr size_t kKeptOutputCapacity = 1024 * 1024;

}  // namespace

std::optional<std::string_view> Request::Param(std::string_view name) const {
  for (const NameValue& pair : params_)
    if (pair.name == name) return pair.value;
  return std::nullopt;
}

void Request::Reset(uint16_t id, bool keep_connection) {
  id_ = id;
  keep_connection_ = keep_connection;
  params_done_ = stdin_done_ = aborted_ = ended_ = false;
  params_bytes_.clear();
  params_.clear();
  stdin_at_ = stdin_left_ = 0;
  output_.clear();
}

size_t Request::ReadStdin(char* buffer, size_t size) {
  if (ended_ || size == 0) return 0;
  Connection& c = connection_;
  while (stdin_left_ == 0) {
    if (stdin_done_ || !c.open()) return 0;
    RecordHeader header;
    if (c.ReadRecord(header) == Connection::Read::kEnd) return 0;
    if (header.type == kStdin && header.request_id == id_) {
      if (header.content_length == 0) {
        stdin_done_ = true;
        c.ConsumeRecord();
        return 0;
      }
      // The record stays in the buffer until its content is read.
      stdin_at_ = c.begin_ + kHeaderSize;
      stdin_left_ = header.content_length;
      break;
    }
    bool ok = c.Dispatch(header);
    c.ConsumeRecord();
    if (!ok) c.Fail();
  }
  size_t n = std::min(size, stdin_left_);
  std::memcpy(buffer, c.buffer_.data() + stdin_at_, n);
  stdin_at_ += n;
  stdin_left_ -= n;
  if (stdin_left_ == 0) c.ConsumeRecord();
  return n;
}

void Request::Write(std::string_view bytes) {
  if (ended_ || aborted_ || !connection_.open()) return;
  output_.append(bytes);
}

void Request::Flush() {
  if (output_.empty()) return;
  SendOutput({});
}

void Request::End(int32_t app_status) {
  if (ended_) return;
  // The whole body is read before the last records go out: a socket closed
  // with unread input is reset, and the reset can lose the response.
  char sink[4096];
  while (ReadStdin(sink, sizeof sink) > 0) {
  }
  ended_ = true;
  connection_.active_ = false;
  std::string& tail = connection_.scratch_;
  tail.clear();
  if (!aborted_) AppendRecord(tail, kStdout, id_, {});
  AppendEndRequest(tail, id_, app_status, kRequestComplete);
  SendOutput(tail);
  if (output_.capacity() > kKeptOutputCapacity) std::string().swap(output_);
  if (!keep_connection_) connection_.Close();
}

void Request::SendOutput(std::string_view tail) {
  Connection& c = connection_;
  if (!c.open() || aborted_) {
    output_.clear();
    if (c.open() && !tail.empty()) c.SendBytes(tail);
    return;
  }
  char headers[kRecordsPerSend][kHeaderSize];
  iovec parts[2 * kRecordsPerSend + 1];
  size_t at = 0;
  do {
    int count = 0;
    for (size_t r = 0; r < kRecordsPerSend && at < output_.size(); ++r) {
      size_t n = std::min(kMaxContent, output_.size() - at);
      EncodeHeader(headers[r], kStdout, id_, static_cast<uint16_t>(n));
      parts[count++] = {headers[r], kHeaderSize};
      parts[count++] = {output_.data() + at, n};
      at += n;
    }
    if (at == output_.size() && !tail.empty())
      parts[count++] = {const_cast<char*>(tail.data()), tail.size()};
    c.Send(parts, count);
  } while (at < output_.size() && c.open());
  output_.clear();
}

Connection::Connection(int fd) : fd_(fd), request_(*this) {}

Connection::~Connection() { Close(); }

void Connection::Adopt(int fd) {
  Close();
  fd_ = fd;
}

void Connection::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  begin_ = end_ = record_size_ = 0;
  active_ = false;
  request_.stdin_left_ = 0;
  request_.stdin_done_ = true;
}

Connection::Read Connection::ReadRecord(RecordHeader& header) {
  if (buffer_.size() < kBufferSize) buffer_.resize(kBufferSize);
  while (fd_ >= 0) {
    size_t have = end_ - begin_;
    if (have >= kHeaderSize) {
      header = DecodeHeader(buffer_.data() + begin_);
      if (header.version != kVersion) break;
      size_t size = kHeaderSize + header.content_length + header.padding_length;
      if (have >= size) {
        record_size_ = size;
        return Read::kRecord;
      }
    }
    if (buffer_.size() - begin_ < kMaxRecord) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, have);
      begin_ = 0;
      end_ = have;
    }
    ssize_t n = recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // the end of the stream, cut short or not, or a failed read
    }
  }
  Fail();
  return Read::kEnd;
}

void Connection::ConsumeRecord() {
  begin_ += record_size_;
  record_size_ = 0;
  if (begin_ == end_) begin_ = end_ = 0;
}

bool Connection::Dispatch(const RecordHeader& header) {
  std::string_view content(buffer_.data() + begin_ + kHeaderSize, header.content_length);
  if (header.request_id == 0) {
    scratch_.clear();
    if (header.type == kGetValues) {
      if (!AnswerGetValues(content, scratch_)) return false;
    } else {
      AppendUnknownType(scratch_, header.type);
    }
    SendBytes(scratch_);
    return true;
  }
  if (header.type == kBeginRequest) return BeginRequest(header, content);
  if (!active_ || header.request_id != request_.id_) return true;  // not ours: ignored
  Request& r = request_;
  switch (header.type) {
    case kParams:
      if (r.params_done_) return false;
      if (content.empty()) {
        r.params_done_ = true;
        return ParseNameValues(r.params_bytes_, r.params_);
      }
      if (content.size() > kMaxParamsBytes - r.params_bytes_.size()) return false;
      r.params_bytes_.append(content);
      return true;
    case kAbortRequest:
      r.aborted_ = true;
      r.stdin_done_ = true;
      r.output_.clear();
      return true;
    case kData:
      return true;  // the filter role's stream, never sent to a responder
    default:
      // STDIN before the parameters are complete, or a record only an
      // application sends.
      return false;
  }
}

bool Connection::BeginRequest(const RecordHeader& header, std::string_view content) {
  if (content.size() != 8) return false;
  uint16_t role = static_cast<uint16_t>((static_cast<uint8_t>(content[0]) << 8) |
                                        static_cast<uint8_t>(content[1]));
  bool keep = (static_cast<uint8_t>(content[2]) & kKeepConn) != 0;
  if (active_) {
    if (header.request_id == request_.id_) return false;
    scratch_.clear();
    AppendEndRequest(scratch_, header.request_id, 0, kCantMpxConn);
    SendBytes(scratch_);
    return true;
  }
  if (role != kResponder) {
    scratch_.clear();
    AppendEndRequest(scratch_, header.request_id, 0, kUnknownRole);
    SendBytes(scratch_);
    if (!keep) Close();
    return true;
  }
  request_.Reset(header.request_id, keep);
  active_ = true;
  return true;
}

Request* Connection::NextRequest() {
  if (active_) request_.End(0);
  while (fd_ >= 0) {
    RecordHeader header;
    if (ReadRecord(header) == Read::kEnd) return nullptr;
    bool ok = Dispatch(header);
    ConsumeRecord();
    if (!ok) {
      Fail();
      return nullptr;
    }
    if (!active_) continue;
    if (request_.aborted_) {
      // Aborted before the application saw it: nothing to run.
      request_.End(0);
      continue;
    }
    if (request_.params_done_) return &request_;
  }
  return nullptr;
}

void Connection::SendBytes(std::string_view bytes) {
  iovec part = {const_cast<char*>(bytes.data()), bytes.size()};
  Send(&part, 1);
}

void Connection::Send(iovec* parts, int count) {
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<size_t>(count);
  while (fd_ >= 0 && message.msg_iovlen > 0) {
    // A web server that has gone away must not end the process with SIGPIPE.
    ssize_t n = sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail();
      return;
    }
    // Past what the kernel took, for a short send.
    size_t sent = static_cast<size_t>(n);
    while (message.msg_iovlen > 0 && sent >= message.msg_iov->iov_len) {
      sent -= message.msg_iov->iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen > 0) {
      message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + sent;
      message.msg_iov->iov_len -= sent;
    }
  }
}

}  // namespace fastcgi
