#include "gateway/fastcgi/listener.h"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <csignal>
#include <iterator>
#include <memory>
#include <vector>

namespace fastcgi {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGUSR1, SIGINT};
constexpr uint64_t kListenerKey = ~uint64_t{0};
// How often deadlines are looked at: limits are whole seconds.
constexpr int64_t kSweepMs = 100;
// Connections taken from the queue per wake-up: one, as a process blocked in
// accept(2) would, so that a process does not take a burst of connections
// and serve them in turn while others of the pool are idle (at 64
// connections on 15 processes, 16 a wake-up put p99 at twice the floor's).
constexpr int kAcceptsPerWake = 1;

volatile sig_atomic_t stop_requested = 0;

void OnStopSignal(int) { stop_requested = 1; }

bool IsTcp(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  return address.ss_family == AF_INET || address.ss_family == AF_INET6;
}

// Runs the requests a connection has complete, one after another (those
// pipelined on a kept connection are complete as soon as the one before
// ends). Returns how many ran.
uint64_t RunReady(Connection& c, const RequestHandler& handler, const ServeOptions& options) {
  uint64_t ran = 0;
  while (Request* r = c.Take()) {
    handler(*r);
    if (!r->ended()) r->End(0);
    if (r->timed_out() && options.on_time_limit) options.on_time_limit();
    ++ran;
    // A large page grew the heap; give it back rather than keep it resident
    // for the usual pages that follow.
    if (r->output_bytes() > kStreamThreshold) malloc_trim(0);
  }
  return ran;
}

// Memory given back to the system once this much of the budget has been
// freed since the last time: a crowd of peers gone leaves the heap with
// holes that only malloc_trim returns.
constexpr size_t kTrimAfter = 8 * 1024 * 1024;

class Loop : public Reclaimer {
 public:
  Loop(int listen_fd, const RequestHandler& handler, const ServeOptions& options)
      : listen_fd_(listen_fd),
        handler_(handler),
        options_(options),
        tcp_(IsTcp(listen_fd)),
        budget_(options.limits.max_buffered, options.limits.max_spilled) {
    budget_.set_reclaimer(this);
  }
  ~Loop() {
    if (epoll_ >= 0) close(epoll_);
  }

  uint64_t Run(const sigset_t& wait_mask);

 private:
  struct Slot {
    std::unique_ptr<Connection> connection;
    uint32_t interest = 0;  // as registered with epoll; 0: not registered
  };

  void SetListening(bool on);
  void Accept(int64_t now);
  // After a connection's input or output: run what is complete, then watch it
  // for what it needs next, or free its slot.
  void Settle(size_t index);
  void Sweep(int64_t now);
  void Stop();
  // The slot's connection is closed: its slot is free for the next.
  void FreeSlot(size_t index);
  void MakeRoom(size_t need, const Connection* asker, size_t asker_holds) override;
  void TrimWhenFreed();

  int listen_fd_;
  const RequestHandler& handler_;
  const ServeOptions& options_;
  bool tcp_;
  BufferBudget budget_;
  int epoll_ = -1;
  bool listening_ = false;
  bool stopping_ = false;
  // After a stop, what is still open by then is closed.
  int64_t stop_deadline_ = 0;
  int64_t accept_pause_until_ = 0;
  std::vector<Slot> slots_;
  std::vector<size_t> free_;
  size_t open_ = 0;
  uint64_t served_ = 0;
  size_t peak_used_ = 0;  // the budget's most since memory was last trimmed
};

void Loop::SetListening(bool on) {
  if (on == listening_) return;
  if (on) {
    // One process woken per new connection, not the whole pool.
    epoll_event e{};
    e.events = EPOLLIN | EPOLLEXCLUSIVE;
    e.data.u64 = kListenerKey;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_fd_, &e) != 0) return;
  } else {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, listen_fd_, nullptr);
  }
  listening_ = on;
}

void Loop::Accept(int64_t now) {
  for (int i = 0; i < kAcceptsPerWake && open_ < options_.limits.max_connections; ++i) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory for now: the next try may succeed.
        SetListening(false);
        accept_pause_until_ = now + 10;
      }
      return;  // EAGAIN (another process took it), or a connection gone
    }
    if (tcp_) {
      // Small records of one response go out at once.
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    size_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      index = slots_.size();
      slots_.push_back({std::make_unique<Connection>(), 0});
    }
    ++open_;
    Slot& slot = slots_[index];
    slot.interest = 0;
    slot.connection->Adopt(fd, options_.limits, /*nonblocking=*/true, &budget_);
    // The web server writes its request as it connects: it is often here.
    slot.connection->Receive();
    Settle(index);
  }
  if (open_ >= options_.limits.max_connections) SetListening(false);
}

void Loop::Settle(size_t index) {
  Slot& slot = slots_[index];
  Connection& c = *slot.connection;
  served_ += RunReady(c, handler_, options_);
  if (stopping_ && c.open() && c.Quiet()) c.Close();
  if (!c.open()) {
    FreeSlot(index);
    return;
  }
  uint32_t want = c.wants_output() ? EPOLLOUT : EPOLLIN;
  if (want == slot.interest) return;
  epoll_event e{};
  e.events = want;
  e.data.u64 = index;
  if (epoll_ctl(epoll_, slot.interest ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd(), &e) == 0) {
    slot.interest = want;
  } else {
    c.Close();
    FreeSlot(index);
  }
}

void Loop::FreeSlot(size_t index) {
  // Closing the descriptor took it out of the epoll set.
  slots_[index].interest = 0;
  free_.push_back(index);
  --open_;
  if (!stopping_ && accept_pause_until_ == 0 && open_ < options_.limits.max_connections)
    SetListening(true);
  if (open_ == 0) TrimWhenFreed();
}

void Loop::MakeRoom(size_t need, const Connection* asker, size_t asker_holds) {
  peak_used_ = std::max(peak_used_, budget_.used());
  // The biggest requests still arriving go first, and only those bigger
  // than the asker's own: a newcomer never pushes out an equal. A little
  // more than the need is freed, so that the next asker finds room without
  // another look at every connection.
  std::vector<std::pair<size_t, size_t>> held;  // bytes, slot
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Connection& c = *slots_[i].connection;
    if (&c != asker && c.partial_bytes() > asker_holds) held.push_back({c.partial_bytes(), i});
  }
  std::sort(held.begin(), held.end(), std::greater<>());
  size_t goal = need + budget_.most() / 32;
  for (size_t k = 0, freed = 0; k < held.size() && freed < goal; ++k) {
    freed += held[k].first;
    slots_[held[k].second].connection->Evict();
    FreeSlot(held[k].second);
  }
}

void Loop::TrimWhenFreed() {
  peak_used_ = std::max(peak_used_, budget_.used());
  if (peak_used_ - budget_.used() < kTrimAfter) return;
  malloc_trim(0);
  peak_used_ = budget_.used();
}

void Loop::Sweep(int64_t now) {
  TrimWhenFreed();
  bool past_stop = stopping_ && now >= stop_deadline_;
  for (size_t i = 0; i < slots_.size(); ++i) {
    Connection& c = *slots_[i].connection;
    if (!c.open() || (now < c.deadline() && !past_stop)) continue;
    if (c.ExpireAt(std::max(now, c.deadline())) && options_.on_time_limit)
      options_.on_time_limit();
    Settle(i);
  }
  if (accept_pause_until_ != 0 && now >= accept_pause_until_) {
    accept_pause_until_ = 0;
    if (!stopping_ && open_ < options_.limits.max_connections) SetListening(true);
  }
}

void Loop::Stop() {
  stopping_ = true;
  // Every request received by now began before the stop, or begins in the
  // socket's queue of a kept connection: one time limit covers them all.
  stop_deadline_ = NowMs() + options_.limits.request_ms;
  SetListening(false);
  for (size_t i = 0; i < slots_.size(); ++i) {
    Connection& c = *slots_[i].connection;
    if (!c.open()) continue;
    // A request the web server already sent on a kept connection may still
    // be in the socket: read it before the connection counts as idle.
    if (!c.under_way()) c.Receive();
    Settle(i);
  }
}

uint64_t Loop::Run(const sigset_t& wait_mask) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return 0;
  int flags = fcntl(listen_fd_, F_GETFL);
  if (flags >= 0) fcntl(listen_fd_, F_SETFL, flags | O_NONBLOCK);
  SetListening(true);
  if (!listening_) return 0;  // not a socket epoll can watch
  epoll_event events[64];
  int64_t next_sweep = NowMs() + kSweepMs;
  for (;;) {
    if (stop_requested && !stopping_) Stop();
    if (stopping_ && open_ == 0) break;
    int timeout = -1;
    if (open_ > 0 || accept_pause_until_ != 0) {
      int64_t left = next_sweep - NowMs();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    int n = epoll_pwait(epoll_, events, static_cast<int>(std::size(events)), timeout, &wait_mask);
    if (n < 0 && errno != EINTR) break;
    int64_t now = NowMs();
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kListenerKey) {
        if (listening_) Accept(now);
        continue;
      }
      size_t index = static_cast<size_t>(events[i].data.u64);
      Connection& c = *slots_[index].connection;
      if (!c.open()) continue;  // closed by an earlier event of this batch
      if (events[i].events & EPOLLOUT) c.SendPending();
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) c.Receive();
      Settle(index);
    }
    if (now >= next_sweep) {
      Sweep(now);
      next_sweep = now + kSweepMs;
    }
  }
  return served_;
}

}  // namespace

bool StandardInputIsListeningSocket() {
  int listening = 0;
  socklen_t length = sizeof listening;
  return getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 &&
         listening != 0;
}

uint64_t ServeConnection(Connection& connection, const RequestHandler& handler,
                         const ServeOptions& options) {
  uint64_t served = 0;
  bool timed_out = false;
  while (Request* request = connection.NextRequest(&timed_out)) {
    handler(*request);
    if (!request->ended()) request->End(0);
    if (request->timed_out() && options.on_time_limit) options.on_time_limit();
    ++served;
  }
  if (timed_out && options.on_time_limit) options.on_time_limit();
  connection.Close();
  return served;
}

uint64_t ServeFastCgi(int listen_fd, const RequestHandler& handler, const ServeOptions& options) {
  stop_requested = 0;
  struct sigaction stop{}, former[std::size(kStopSignals)];
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  for (int signal : kStopSignals) sigaddset(&stop.sa_mask, signal);
  // The stop signals are held back but in the loop's wait, which they end:
  // a request runs to its end, and no signal falls between a check of the
  // flag and the wait.
  sigset_t blocked = stop.sa_mask, former_mask, wait_mask;
  sigprocmask(SIG_BLOCK, &blocked, &former_mask);
  wait_mask = former_mask;
  for (int signal : kStopSignals) sigdelset(&wait_mask, signal);
  for (size_t i = 0; i < std::size(kStopSignals); ++i)
    sigaction(kStopSignals[i], &stop, &former[i]);

  uint64_t served = Loop(listen_fd, handler, options).Run(wait_mask);

  for (size_t i = 0; i < std::size(kStopSignals); ++i)
    sigaction(kStopSignals[i], &former[i], nullptr);
  sigprocmask(SIG_SETMASK, &former_mask, nullptr);
  return served;
}

}  // namespace fastcgi
