#include "gateway/fastcgi/buffer_budget.h"

namespace fastcgi {

bool BufferBudget::Take(size_t n) {
  if (n > most_ - used_) return false;
  used_ += n;
  return true;
}

bool BufferBudget::TakeForInput(size_t n, const Connection* asker, size_t asker_holds) {
  if (n > most_ - used_ && reclaimer_) reclaimer_->MakeRoom(n, asker, asker_holds);
  return Take(n);
}

bool BufferBudget::TakeSpilled(size_t n) {
  if (n > most_spilled_ - spilled_) return false;
  spilled_ += n;
  return true;
}

}  // namespace fastcgi
