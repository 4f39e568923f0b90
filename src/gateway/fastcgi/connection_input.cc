#include "gateway/fastcgi/connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "gateway/fastcgi/buffers.h"

namespace fastcgi {

namespace {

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

void Connection::Receive() {
  if (fd_ < 0) return;
  // A peer that does not read its answers is not read from either: what it
  // may cost stays one batch of answers (or one page).
  if (!outbox_.empty()) return;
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
    if (!outbox_.empty() && (header.request_id != 0 || outbox_.in_memory() >= kAnswersBatch) &&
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
  if (fd_ >= 0 && !outbox_.empty()) TrySendPending();
  if (fd_ < 0) return;
  // What is left is the start of one record: keep it alone.
  if (in_at_ > 0) {
    in_.erase(0, in_at_);
    in_at_ = 0;
  }
  // A record begun counts as much as one taken: a crowd of peers that each
  // send most of a large record and stop must not pass the budget.
  if (!ChargeRecordBegun()) Evict();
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

}  // namespace fastcgi
