#include "gateway/fastcgi/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace fastcgi {

namespace {

// STDOUT records per system call; IOV_MAX (1024) bounds it.
constexpr size_t kRecordsPerSend = 256;
// Bytes read from the socket at a time.
constexpr size_t kReadSize = 64 * 1024;
// Buffers grown past this by one large request are not kept for the next.
constexpr size_t kKeptCapacity = 2 * kStreamThreshold;

void Release(std::string& s) {
  if (s.capacity() > kKeptCapacity) std::string().swap(s);
  else s.clear();
}

// The declared body length, or -1 when none was sent or it is no number.
int64_t DeclaredLength(std::optional<std::string_view> text) {
  if (!text || text->empty() || text->size() > 12) return -1;
  int64_t n = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

int64_t NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::optional<std::string_view> Request::Param(std::string_view name) const {
  for (const NameValue& pair : params_)
    if (pair.name == name) return pair.value;
  return std::nullopt;
}

void Request::Reset(uint16_t id, bool keep_connection) {
  id_ = id;
  keep_connection_ = keep_connection;
  params_done_ = stdin_done_ = aborted_ = ended_ = timed_out_ = false;
  wanted_ = -1;
  Release(params_bytes_);
  params_.clear();
  Release(body_);
  body_at_ = 0;
  Release(output_);
  output_bytes_ = 0;
}

bool Request::Complete() const {
  if (!params_done_) return false;
  if (stdin_done_) return true;
  return wanted_ >= 0 && body_.size() >= static_cast<size_t>(wanted_);
}

size_t Request::ReadStdin(char* buffer, size_t size) {
  if (ended_) return 0;
  size_t n = std::min(size, body_.size() - body_at_);
  std::memcpy(buffer, body_.data() + body_at_, n);
  body_at_ += n;
  return n;
}

void Request::Write(std::string_view bytes) {
  if (ended_ || !connection_.open()) return;
  output_.append(bytes);
  if (output_.size() >= kStreamThreshold) SendOutput({});
}

void Request::Flush() {
  if (output_.empty()) return;
  SendOutput({});
}

void Request::End(int32_t app_status) {
  if (ended_) return;
  ended_ = true;
  std::string& tail = connection_.scratch_;
  tail.clear();
  AppendRecord(tail, kStdout, id_, {});
  AppendEndRequest(tail, id_, app_status, kRequestComplete);
  SendOutput(tail);
  Release(output_);
  connection_.RequestEnded();
}

void Request::SendOutput(std::string_view tail) {
  Connection& c = connection_;
  if (!c.open() || timed_out_) {
    output_.clear();
    return;
  }
  // A request that ran past its limit without waiting on the socket (a slow
  // database) is stopped at its next output.
  if (NowMs() >= deadline_) {
    output_.clear();
    c.TimeOut();
    return;
  }
  char headers[kRecordsPerSend][kHeaderSize];
  iovec parts[2 * kRecordsPerSend + 2];
  // Management answers still queued go first, whole.
  std::string earlier;
  earlier.swap(c.pending_);
  size_t at = 0;
  do {
    int count = 0;
    if (!earlier.empty()) parts[count++] = {earlier.data(), earlier.size()};
    for (size_t r = 0; r < kRecordsPerSend && at < output_.size(); ++r) {
      size_t n = std::min(kMaxContent, output_.size() - at);
      EncodeHeader(headers[r], kStdout, id_, static_cast<uint16_t>(n));
      parts[count++] = {headers[r], kHeaderSize};
      parts[count++] = {output_.data() + at, n};
      at += n;
      output_bytes_ += n;
    }
    bool last = at == output_.size();
    if (last && !tail.empty()) parts[count++] = {const_cast<char*>(tail.data()), tail.size()};
    // Only the end of a response, and of a bounded size, may wait in the
    // queue; a larger page is sent as the peer reads, up to the deadline.
    bool may_queue = last && !tail.empty() && output_.size() <= 2 * kStreamThreshold;
    bool sent = c.Send(parts, count, deadline_, may_queue);
    earlier.clear();
    if (!sent) break;
  } while (at < output_.size());
  output_.clear();
}

Connection::Connection(int fd, const Limits& limits) : fd_(-1), request_(*this) {
  Adopt(fd, limits);
}

Connection::~Connection() { Close(); }

void Connection::Adopt(int fd, const Limits& limits, bool nonblocking, BufferBudget* budget) {
  Close();
  fd_ = fd;
  limits_ = limits;
  budget_ = budget;
  if (fd_ < 0) return;
  if (!nonblocking) {
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }
  Idle();
}

bool Connection::Charge(size_t n) {
  if (!budget_) return true;
  if (!budget_->Take(n)) return false;
  charged_ += n;
  return true;
}

void Connection::Uncharge() {
  if (budget_) budget_->Give(charged_);
  charged_ = 0;
}

void Connection::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  Uncharge();
  phase_ = Phase::kIdle;
  Release(in_);
  in_at_ = 0;
  Release(pending_);
  close_when_sent_ = partial_ = false;
  request_.stdin_done_ = true;
  request_.body_.clear();
  request_.body_at_ = 0;
}

void Connection::Idle() {
  phase_ = Phase::kIdle;
  deadline_ = NowMs() + limits_.idle_ms;
}

void Connection::Receive() {
  if (fd_ < 0) return;
  // A peer that does not read its answers is not read from either: what it
  // may cost stays one batch of answers.
  if (!pending_.empty()) return;
  if (phase_ == Phase::kReady || phase_ == Phase::kRunning) return;
  char stack[kReadSize];
  ssize_t n;
  do {
    n = recv(fd_, stack, sizeof stack, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    // The end of the stream (a request cut short is never run) or a failed
    // read.
    Fail();
    return;
  }
  if (phase_ == Phase::kDraining) return;  // read only to be dropped
  if (in_at_ > 0 && in_at_ == in_.size()) {
    in_.clear();
    in_at_ = 0;
  }
  in_.append(stack, static_cast<size_t>(n));
  TakeRecords();
}

void Connection::TakeRecords() {
  // Management answers gather and go out together: a stream of small
  // management records would otherwise cost a send each, and a socket buffer
  // each (a Unix socket counts a buffer per send, so a few hundred of them
  // filled it). Any other record waits until the answers are out, and so
  // does the next batch, so that a peer that does not read holds at most one.
  struct Batch {
    bool& taking;
    explicit Batch(bool& flag) : taking(flag) { taking = true; }
    ~Batch() { taking = false; }
  } batch(taking_);
  while (fd_ >= 0 && (phase_ == Phase::kIdle || phase_ == Phase::kReceiving)) {
    size_t have = in_.size() - in_at_;
    if (have < kHeaderSize) break;
    RecordHeader header = DecodeHeader(in_.data() + in_at_);
    if (header.version != kVersion) {
      Fail();
      return;
    }
    size_t size = kHeaderSize + header.content_length + header.padding_length;
    if (have < size) break;
    if (!pending_.empty() && (header.request_id != 0 || pending_.size() >= kAnswersBatch) &&
        !TrySendPending())
      break;  // the peer has not read them, or it is closed
    std::string_view content(in_.data() + in_at_ + kHeaderSize, header.content_length);
    bool ok = Handle(header, content);
    if (fd_ < 0) return;  // closed by the record (its in_ is gone)
    in_at_ += size;
    if (!ok) {
      Fail();
      return;
    }
    if (phase_ == Phase::kReceiving && request_.Complete()) phase_ = Phase::kReady;
  }
  if (fd_ >= 0 && !pending_.empty()) TrySendPending();
  // What is left is the start of one record: keep it alone.
  if (fd_ >= 0 && in_at_ > 0) {
    in_.erase(0, in_at_);
    in_at_ = 0;
  }
}

bool Connection::Handle(const RecordHeader& header, std::string_view content) {
  if (header.request_id == 0) return Manage(header, content);
  if (header.type == kBeginRequest) return BeginRequest(header, content);
  Request& r = request_;
  if (header.request_id != r.id_) return true;  // not ours: ignored
  if (phase_ == Phase::kIdle) {
    // The end of a finished request's body, sent after its response.
    if (header.type == kStdin && content.empty()) r.stdin_done_ = true;
    return true;
  }
  return RequestRecord(header, content);
}

bool Connection::Manage(const RecordHeader& header, std::string_view content) {
  scratch_.clear();
  if (header.type == kGetValues) {
    if (!AnswerGetValues(content, scratch_)) return false;
  } else {
    AppendUnknownType(scratch_, header.type);
  }
  Queue(scratch_);
  return true;
}

bool Connection::BeginRequest(const RecordHeader& header, std::string_view content) {
  if (content.size() != 8) return false;
  uint16_t role = static_cast<uint16_t>((static_cast<uint8_t>(content[0]) << 8) |
                                        static_cast<uint8_t>(content[1]));
  bool keep = (static_cast<uint8_t>(content[2]) & kKeepConn) != 0;
  scratch_.clear();
  if (phase_ == Phase::kReceiving) {
    if (header.request_id == request_.id_) return false;
    AppendEndRequest(scratch_, header.request_id, 0, kCantMpxConn);
    Queue(scratch_);
    return true;
  }
  if (role != kResponder) {
    AppendEndRequest(scratch_, header.request_id, 0, kUnknownRole);
    if (!keep) close_when_sent_ = true;
    Queue(scratch_);
    return true;
  }
  Uncharge();
  request_.Reset(header.request_id, keep);
  request_.deadline_ = deadline_ = NowMs() + limits_.request_ms;
  phase_ = Phase::kReceiving;
  return true;
}

bool Connection::RequestRecord(const RecordHeader& header, std::string_view content) {
  Request& r = request_;
  switch (header.type) {
    case kParams:
      if (r.params_done_) return false;
      if (content.empty()) {
        r.params_done_ = true;
        if (!ParseNameValues(r.params_bytes_, r.params_)) return false;
        int64_t declared = DeclaredLength(r.Param("CONTENT_LENGTH"));
        // A length over the limit is refused unread; none at all waits for
        // the body's end.
        r.wanted_ = declared > static_cast<int64_t>(limits_.max_body) ? 0 : declared;
        return true;
      }
      if (content.size() > kMaxParamsBytes - r.params_bytes_.size()) return false;
      if (!Charge(content.size())) return Overloaded();
      r.params_bytes_.append(content);
      return true;
    case kStdin: {
      if (!r.params_done_) return false;  // the body before the parameters end
      if (content.empty()) {
        r.stdin_done_ = true;
        return true;
      }
      // Past what the request may read, the body is dropped as it comes.
      size_t room = r.wanted_ >= 0 ? static_cast<size_t>(r.wanted_) : limits_.max_body;
      if (r.body_.size() < room) {
        std::string_view kept = content.substr(0, room - r.body_.size());
        if (!Charge(kept.size())) return Overloaded();
        r.body_.append(kept);
      }
      return true;
    }
    case kAbortRequest: {
      // Aborted before the application saw it: nothing to run.
      r.aborted_ = r.ended_ = true;
      scratch_.clear();
      AppendEndRequest(scratch_, r.id_, 0, kRequestComplete);
      if (!r.keep_connection_) close_when_sent_ = true;
      Idle();
      Queue(scratch_);
      return true;
    }
    case kData:
      return true;  // the filter role's stream, never sent to a responder
    default:
      return false;  // a record only an application sends
  }
}

bool Connection::Overloaded() {
  // The process holds all the buffered requests it may: this one is refused
  // as the protocol has it, and its bytes given back.
  scratch_.clear();
  AppendEndRequest(scratch_, request_.id_, 0, kOverloaded);
  close_when_sent_ = true;
  Uncharge();
  Release(request_.params_bytes_);
  Release(request_.body_);
  Idle();
  Queue(scratch_);
  return true;
}

Request* Connection::Take() {
  // Records pipelined behind the request before may complete the next.
  if (phase_ == Phase::kIdle || phase_ == Phase::kReceiving) TakeRecords();
  if (phase_ != Phase::kReady) return nullptr;
  phase_ = Phase::kRunning;
  return &request_;
}

void Connection::RequestEnded() {
  if (fd_ < 0) return;
  // A kept connection waiting for its next request holds no large buffer.
  Uncharge();
  Release(request_.params_bytes_);
  request_.params_.clear();
  Release(request_.body_);
  request_.body_at_ = 0;
  Idle();
  if (request_.keep_connection_) return;  // what follows is taken by Take
  // Records sent after the request are of no use; but the end of its body
  // (or the peer's own close) is waited for before the socket closes.
  if (!request_.stdin_done_ && BodyEndBuffered()) request_.stdin_done_ = true;
  phase_ = Phase::kDraining;
  Release(in_);
  in_at_ = 0;
  if (pending_.empty()) OutputDone();
}

void Connection::OutputDone() {
  if (!request_.stdin_done_) {
    char stack[kReadSize];
    ssize_t n = recv(fd_, stack, sizeof stack, MSG_DONTWAIT);
    if (n > 0) {
      in_.assign(stack, static_cast<size_t>(n));
      request_.stdin_done_ = BodyEndBuffered();
      in_.clear();
    }
  }
  if (request_.stdin_done_) {
    Close();
    return;
  }
  // The peer sees the end of the stream and closes its side, or the idle
  // limit closes ours.
  shutdown(fd_, SHUT_WR);
}

bool Connection::BodyEndBuffered() const {
  for (size_t at = in_at_; in_.size() - at >= kHeaderSize;) {
    RecordHeader h = DecodeHeader(in_.data() + at);
    if (h.version != kVersion) return false;
    size_t size = kHeaderSize + h.content_length + h.padding_length;
    if (in_.size() - at < size) return false;
    if (h.type == kStdin && h.request_id == request_.id_ && h.content_length == 0) return true;
    at += size;
  }
  return false;
}

void Connection::Queue(std::string_view bytes) {
  pending_.append(bytes);
  if (!taking_) TrySendPending();  // else sent at the end of the batch
}

void Connection::SendPending() {
  if (TrySendPending()) TakeRecords();
}

bool Connection::TrySendPending() {
  if (fd_ < 0 || pending_.empty()) return false;
  ssize_t n;
  do {
    n = send(fd_, pending_.data(), pending_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ++sends_;
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n < 0) {
    Fail();
    return false;
  }
  pending_.erase(0, static_cast<size_t>(n));
  if (!pending_.empty()) return false;
  if (close_when_sent_) {
    Close();
    return false;
  }
  if (phase_ == Phase::kDraining) {
    OutputDone();
    return false;
  }
  return true;
}

bool Connection::Quiet() {
  if (fd_ < 0) return true;
  if (under_way() || !pending_.empty()) return false;
  // An answered connection waits only for the peer's close.
  if (phase_ == Phase::kDraining) return true;
  if (in_.size() > in_at_) return false;
  char byte;
  return recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

bool Connection::ExpireAt(int64_t now) {
  if (fd_ < 0 || now < deadline_) return false;
  bool stopped = under_way();
  if (stopped) TimeOut();
  Close();
  return stopped;
}

void Connection::TimeOut() {
  request_.timed_out_ = true;
  if (fd_ >= 0 && !partial_ && pending_.empty()) {
    scratch_.clear();
    AppendEndRequest(scratch_, request_.id_, kTimeLimitStatus, kRequestComplete);
    ssize_t ignored = send(fd_, scratch_.data(), scratch_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
  }
  Close();
}

bool Connection::Send(iovec* parts, int count, int64_t deadline, bool may_queue) {
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<size_t>(count);
  while (fd_ >= 0 && message.msg_iovlen > 0) {
    // A web server that has gone away must not end the process with SIGPIPE.
    ssize_t n = sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    ++sends_;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (may_queue) {
          // The end of a page the socket has no room for: the loop sends it
          // as the peer reads, and serves others meanwhile.
          for (size_t i = 0; i < message.msg_iovlen; ++i)
            pending_.append(static_cast<const char*>(message.msg_iov[i].iov_base),
                            message.msg_iov[i].iov_len);
          partial_ = false;
          return true;
        }
        // A peer that does not read holds this request until its deadline,
        // and no longer.
        int64_t left = deadline - NowMs();
        pollfd wait = {fd_, POLLOUT, 0};
        int ready = left > 0 ? poll(&wait, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)))
                             : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
          TimeOut();
          return false;
        }
        continue;
      }
      Fail();
      return false;
    }
    // Past what the kernel took, for a short send.
    size_t sent = static_cast<size_t>(n);
    while (message.msg_iovlen > 0 && sent >= message.msg_iov->iov_len) {
      sent -= message.msg_iov->iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    partial_ = message.msg_iovlen > 0;
    if (partial_) {
      message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + sent;
      message.msg_iov->iov_len -= sent;
    }
  }
  return fd_ >= 0;
}

Request* Connection::NextRequest(bool* timed_out) {
  if (phase_ == Phase::kRunning && !request_.ended_) request_.End(0);
  if (timed_out) *timed_out = false;
  while (fd_ >= 0) {
    if (Request* r = Take()) return r;
    if (pending_.empty()) Receive();
    if (fd_ < 0) break;
    if (Request* r = Take()) return r;
    int64_t left = deadline_ - NowMs();
    pollfd wait = {fd_, static_cast<short>(pending_.empty() ? POLLIN : POLLOUT), 0};
    int ready = left > 0 ? poll(&wait, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30))) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      bool stopped = ExpireAt(std::max(NowMs(), deadline_));
      if (timed_out) *timed_out = stopped;
      break;
    }
    if (wait.revents & POLLOUT) SendPending();
  }
  return nullptr;
}

}  // namespace fastcgi
