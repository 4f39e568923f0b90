// CONTENT_LENGTH as the gateway reads it (LeadingNumberToInt32): the value or
// the overflow of the reference model, never another failure; blanks, tabs
// and line feeds change nothing wherever they stand; what follows the number
// changes nothing; and where the compact text is a number as a whole, the
// field conversion (TextToInt32) reads the same value.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/failure.h"
#include "platform/numbers.h"
#include "reference.h"

namespace {

RefConversion Read(const std::string& text) {
  try {
    return {0, LeadingNumberToInt32(text)};
  } catch (const Failure& failure) {
    FUZZ_CHECK(failure.code() == kOverflowCode && failure.description() == "Overflow",
               Escaped(text) + ": failure " + std::to_string(failure.code()) + " " +
                   failure.description());
    return {kOverflowCode, 0};
  }
}

RefConversion Convert(const std::string& text) {
  try {
    return {0, TextToInt32(text)};
  } catch (const Failure& failure) {
    return {failure.code(), 0};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  RefConversion got = Read(text);
  RefConversion want = RefLeadingNumber(text);
  FUZZ_CHECK(got == want, Escaped(text) + ": " + Describe(got) + ", want " + Describe(want));

  std::string compact;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n') compact += c;
  FUZZ_CHECK(Read(compact) == got, Escaped(text) + ": the blanks changed the value");
  // Behind a number, "x" cannot continue it; nor can it begin one.
  FUZZ_CHECK(Read(text + "x") == got, Escaped(text) + ": a trailing character changed the value");

  auto number = RefReadNumber(compact);
  if (number && number->end == compact.size())
    FUZZ_CHECK(Convert(compact) == got,
               Escaped(compact) + ": TextToInt32 gives " + Describe(Convert(compact)) +
                   ", LeadingNumberToInt32 " + Describe(got));
  return 0;
}
