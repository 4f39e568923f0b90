// The student ID conversion (TextToInt32): the value, the type mismatch or
// the overflow of the reference model, never another failure; leading zeros
// and trailing fraction zeros change nothing; and a value is accepted as an
// ID exactly when its decimal text has six characters.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/failure.h"
#include "platform/numbers.h"
#include "reference.h"

namespace {

RefConversion Convert(const std::string& text) {
  try {
    return {0, TextToInt32(text)};
  } catch (const Failure& failure) {
    bool known = (failure.code() == kTypeMismatchCode && failure.description() == "Type mismatch") ||
                 (failure.code() == kOverflowCode && failure.description() == "Overflow");
    FUZZ_CHECK(known, Escaped(text) + ": failure " + std::to_string(failure.code()) + " " +
                          failure.description());
    return {failure.code(), 0};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  RefConversion got = Convert(text);
  RefConversion want = RefWholeNumber(text);
  FUZZ_CHECK(got == want, Escaped(text) + ": " + Describe(got) + ", want " + Describe(want));

  size_t begin = text.find_first_not_of(" \t");
  if (begin != std::string::npos) {
    size_t end = text.find_last_not_of(" \t") + 1;
    std::string core = text.substr(begin, end - begin);
    auto number = RefReadNumber(core);
    if (number && number->end == core.size()) {
      size_t digits = core[0] == '+' || core[0] == '-' ? 1 : 0;
      std::string padded = core.substr(0, digits) + "000" + core.substr(digits);
      FUZZ_CHECK(Convert(padded) == got, Escaped(padded) + ": leading zeros changed the value");
      if (!number->fraction_digits.empty())
        FUZZ_CHECK(Convert(core + "00") == got, Escaped(core) + ": fraction zeros changed the value");
    }
  }

  if (got.code == 0) {
    bool six = DecimalText(got.value).size() == 6;
    bool in_range = (got.value >= 100000 && got.value <= 999999) ||
                    (got.value >= -99999 && got.value <= -10000);
    FUZZ_CHECK(six == in_range, std::to_string(got.value) + ": decimal text " + DecimalText(got.value));
  }
  return 0;
}
