#include "gateway/fastcgi/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <type_traits>

#include "gateway/fastcgi/buffers.h"

namespace fastcgi {

int64_t NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

Connection::Connection(int fd, const Limits& limits) : fd_(-1), request_(*this) {
  Adopt(fd, limits);
}

Connection::~Connection() { Close(); }

void Connection::Adopt(int fd, const Limits& limits, bool nonblocking, BufferBudget* budget) {
  Close();
  // The buffers kept are in use again.
  if (budget_) budget_->Unkeep(kept_);
  kept_ = 0;
  fd_ = fd;
  limits_ = limits;
  budget_ = budget;
  outbox_.set_budget(budget);
  if (fd_ < 0) return;
  if (!nonblocking) {
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }
  Idle();
}

bool Connection::Charge(size_t n) {
  if (!budget_) return true;
  if (!budget_->TakeForInput(n, this, partial_bytes() + n)) return false;
  charged_ += n;
  return true;
}

bool Connection::ChargeRecordBegun() {
  size_t begun = in_.size() - in_at_;
  if (!budget_ || begun == begun_charged_) return true;
  if (begun < begun_charged_) {
    budget_->Give(begun_charged_ - begun);
  } else if (!budget_->TakeForInput(begun - begun_charged_, this, charged_ + begun)) {
    return false;
  }
  begun_charged_ = begun;
  return true;
}

void Connection::Uncharge() {
  if (budget_) budget_->Give(charged_);
  charged_ = 0;
}

size_t Connection::partial_bytes() const {
  if (fd_ < 0 || phase_ == Phase::kReady || phase_ == Phase::kRunning) return 0;
  return charged_ + begun_charged_;
}

void Connection::FreeBuffers() {
  // A small buffer is kept for the next peer while the budget allows it;
  // any other is given back whole.
  auto free_or_keep = [this](auto& buffer) {
    size_t bytes = buffer.capacity() * sizeof buffer[0];
    if (bytes <= kKeptWhenClosed && (!budget_ || budget_->Keep(bytes))) {
      kept_ += budget_ ? bytes : 0;
      buffer.clear();
    } else {
      std::remove_reference_t<decltype(buffer)>().swap(buffer);
    }
  };
  free_or_keep(in_);
  in_at_ = 0;
  // A request running on still reads its parameters (the log's line).
  if (phase_ != Phase::kRunning) {
    free_or_keep(request_.params_bytes_);
    free_or_keep(request_.params_);
  }
  free_or_keep(request_.body_);
  request_.body_at_ = 0;
  free_or_keep(request_.output_);
}

void Connection::Close() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  Uncharge();
  if (budget_) budget_->Give(begun_charged_);
  begun_charged_ = 0;
  outbox_.Clear();
  FreeBuffers();
  phase_ = Phase::kIdle;
  close_when_sent_ = partial_ = false;
  request_.stdin_done_ = true;
}

void Connection::Evict() {
  if (fd_ >= 0 && under_way() && outbox_.empty() && !partial_) {
    scratch_.clear();
    AppendEndRequest(scratch_, request_.id_, 0, kOverloaded);
    ssize_t ignored = send(fd_, scratch_.data(), scratch_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
  }
  Close();
}

void Connection::Idle() {
  phase_ = Phase::kIdle;
  deadline_ = NowMs() + limits_.idle_ms;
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
  // Pairs of a byte or two each would make the list far larger than the
  // bytes it points into.
  if (request_.params_.capacity() * sizeof(NameValue) > kKeptCapacity)
    std::vector<NameValue>().swap(request_.params_);
  request_.params_.clear();
  Release(request_.body_);
  request_.body_at_ = 0;
  Idle();
  // A page still spilled for its peer has the rest of its own time limit.
  if (outbox_.spilled()) deadline_ = std::min(deadline_, request_.deadline_);
  if (request_.keep_connection_) return;  // what follows is taken by Take
  // Records sent after the request are of no use; but the end of its body
  // (or the peer's own close) is waited for before the socket closes.
  if (!request_.stdin_done_ && BodyEndBuffered()) request_.stdin_done_ = true;
  phase_ = Phase::kDraining;
  Release(in_);
  in_at_ = 0;
  ChargeRecordBegun();
  if (outbox_.empty()) OutputDone();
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

bool Connection::Quiet() {
  if (fd_ < 0) return true;
  if (under_way() || !outbox_.empty()) return false;
  // An answered connection waits only for the peer's close.
  if (phase_ == Phase::kDraining) return true;
  if (in_.size() > in_at_) return false;
  char byte;
  return recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

bool Connection::ExpireAt(int64_t now) {
  if (fd_ < 0 || now < deadline_) return false;
  // A page spilled for a peer that did not read it is a request stopped at
  // its time limit too.
  bool stopped = under_way() || outbox_.spilled();
  if (stopped) TimeOut();
  Close();
  return stopped;
}

void Connection::TimeOut() {
  request_.timed_out_ = true;
  if (fd_ >= 0 && !partial_ && outbox_.empty()) {
    scratch_.clear();
    AppendEndRequest(scratch_, request_.id_, kTimeLimitStatus, kRequestComplete);
    ssize_t ignored = send(fd_, scratch_.data(), scratch_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
  }
  Close();
}

Request* Connection::NextRequest(bool* timed_out) {
  if (phase_ == Phase::kRunning && !request_.ended_) request_.End(0);
  if (timed_out) *timed_out = false;
  while (fd_ >= 0) {
    if (Request* r = Take()) return r;
    if (outbox_.empty()) Receive();
    if (fd_ < 0) break;
    if (Request* r = Take()) return r;
    int64_t left = deadline_ - NowMs();
    pollfd wait = {fd_, static_cast<short>(outbox_.empty() ? POLLIN : POLLOUT), 0};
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
