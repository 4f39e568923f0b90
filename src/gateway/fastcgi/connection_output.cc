#include "gateway/fastcgi/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "gateway/fastcgi/buffers.h"

namespace fastcgi {

namespace {

// STDOUT records per system call; IOV_MAX (1024) bounds it.
constexpr size_t kRecordsPerSend = 256;

}  // namespace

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

int Request::GatherRecords(iovec* parts, char (*headers)[kHeaderSize], size_t& at) {
  int count = 0;
  for (size_t r = 0; r < kRecordsPerSend && at < output_.size(); ++r) {
    size_t n = std::min(kMaxContent, output_.size() - at);
    EncodeHeader(headers[r], kStdout, id_, static_cast<uint16_t>(n));
    parts[count++] = {headers[r], kHeaderSize};
    parts[count++] = {output_.data() + at, n};
    at += n;
    output_bytes_ += n;
  }
  return count;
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
  // Answers still queued go first: what the peer has read of them by now
  // leaves room to send straight to the socket again.
  if (!c.outbox_.empty()) c.TrySendPending();
  char headers[kRecordsPerSend][kHeaderSize];
  iovec parts[2 * kRecordsPerSend + 1];
  size_t at = 0;
  do {
    int count = GatherRecords(parts, headers, at);
    if (at == output_.size() && !tail.empty())
      parts[count++] = {const_cast<char*>(tail.data()), tail.size()};
    if (!c.Send(parts, count, deadline_)) break;
  } while (at < output_.size());
  output_.clear();
}

void Connection::Queue(std::string_view bytes) {
  if (!outbox_.Append(bytes)) {
    Fail();  // no room even in a file: this peer is let go
    return;
  }
  if (!taking_) TrySendPending();  // else sent at the end of the batch
}

void Connection::SendPending() {
  if (TrySendPending()) TakeRecords();
}

bool Connection::TrySendPending() {
  if (fd_ < 0 || outbox_.empty()) return false;
  Outbox::Sent sent = outbox_.SendTo(fd_, sends_);
  if (sent == Outbox::Sent::kSocketFull) return false;
  if (sent == Outbox::Sent::kFailed) {
    Fail();
    return false;
  }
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

bool Connection::Send(iovec* parts, int count, int64_t deadline) {
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<size_t>(count);
  while (fd_ >= 0 && message.msg_iovlen > 0) {
    // After bytes already queued nothing goes straight to the socket.
    if (!outbox_.empty()) {
      if (outbox_.Append(message.msg_iov, static_cast<int>(message.msg_iovlen))) {
        partial_ = false;  // the queue ends on a whole record
        return true;
      }
      // The outbox is full: this page waits for its peer, up to its limit.
      if (!TrySendPending() && fd_ >= 0 && !outbox_.empty() && !WaitForRoom(deadline))
        return false;
      continue;
    }
    // A web server that has gone away must not end the process with SIGPIPE.
    ssize_t n = sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    ++sends_;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        Fail();
        return false;
      }
      // The socket is full: the rest is queued, and the page goes on.
      if (outbox_.Append(message.msg_iov, static_cast<int>(message.msg_iovlen))) {
        partial_ = false;
        return true;
      }
      if (!WaitForRoom(deadline)) return false;
      continue;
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

bool Connection::WaitForRoom(int64_t deadline) {
  for (;;) {
    // A peer that does not read holds this request until its deadline, and
    // no longer.
    int64_t left = deadline - NowMs();
    pollfd wait = {fd_, POLLOUT, 0};
    int ready =
        left > 0 ? poll(&wait, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30))) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) return true;
    TimeOut();
    return false;
  }
}

}  // namespace fastcgi
