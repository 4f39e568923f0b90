// The bytes that the connections of one process may hold for their peers,
// in memory and spilled, so that many peers each sending a large request
// slowly, or reading their answers slowly, cannot take all its memory.
#pragma once

#include <cstddef>

namespace fastcgi {

class Connection;

// Frees room by closing connections (the serving loop, which holds them).
class Reclaimer {
 public:
  virtual ~Reclaimer() = default;
  // Closes connections still receiving a request, the biggest first, those
  // holding more than `asker_holds` alone, until `need` more bytes fit.
  virtual void MakeRoom(size_t need, const Connection* asker, size_t asker_holds) = 0;
};

class BufferBudget {
 public:
  explicit BufferBudget(size_t most, size_t most_spilled = 0)
      : most_(most), most_spilled_(most_spilled) {}
  void set_reclaimer(Reclaimer* reclaimer) { reclaimer_ = reclaimer; }

  // Takes n bytes of memory, when there is room.
  bool Take(size_t n);
  // The same, for input: when there is no room, asks the reclaimer to make
  // some first (asker, holding asker_holds, is never closed so).
  bool TakeForInput(size_t n, const Connection* asker, size_t asker_holds);
  void Give(size_t n) { used_ -= n; }
  size_t used() const { return used_; }
  size_t most() const { return most_; }

  // The capacity that closed connections keep for the next peer (so that
  // a usual request allocates nothing), bounded so that a crowd gone
  // leaves little behind.
  static constexpr size_t kMostKept = 4 * 1024 * 1024;
  bool Keep(size_t n) {
    if (n > kMostKept - kept_) return false;
    kept_ += n;
    return true;
  }
  void Unkeep(size_t n) { kept_ -= n; }

  // The same for bytes spilled to files; none is reclaimed.
  bool TakeSpilled(size_t n);
  void GiveSpilled(size_t n) { spilled_ -= n; }
  size_t spilled() const { return spilled_; }

 private:
  size_t most_;
  size_t used_ = 0;
  size_t most_spilled_;
  size_t spilled_ = 0;
  size_t kept_ = 0;
  Reclaimer* reclaimer_ = nullptr;
};

}  // namespace fastcgi
