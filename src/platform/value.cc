#include "platform/value.h"

#include "platform/failure.h"
#include "platform/numbers.h"

std::string ValueText(const Value& value) {
  struct {
    std::string operator()(Null) const { return {}; }
    std::string operator()(int64_t v) const { return DecimalText(v); }
    std::string operator()(double v) const { return DoubleText(v); }
    std::string operator()(bool v) const { return v ? "True" : "False"; }
    std::string operator()(const std::string& v) const { return v; }
  } visitor;
  return std::visit(visitor, value);
}

int32_t AddValueToInt32(int32_t total, const Value& value) {
  struct {
    int32_t total;
    int32_t operator()(Null) const { throw InvalidUseOfNullFailure(); }
    int32_t operator()(int64_t v) const {
      if (v > INT32_MAX || v < INT32_MIN) throw OverflowFailure();
      int64_t sum = int64_t{total} + v;
      if (sum > INT32_MAX || sum < INT32_MIN) throw OverflowFailure();
      return static_cast<int32_t>(sum);
    }
    int32_t operator()(double v) const { return DoubleToInt32(total + v); }
    // A Yes/No value counts as -1 or 0, as the engine's Booleans do.
    int32_t operator()(bool v) const { return (*this)(int64_t{v ? -1 : 0}); }
    int32_t operator()(const std::string& v) const {
      return (*this)(int64_t{TextToInt32(v)});
    }
  } visitor{total};
  return std::visit(visitor, value);
}
