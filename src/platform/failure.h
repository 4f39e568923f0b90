// A failure: the one error the system raises, carrying a signed 32-bit code and
// a description. The platform's own failures use the codes that callers expect.
#pragma once

#include <cstdint>
#include <string>

class Failure {
 public:
  Failure(int32_t code, std::string description)
      : code_(code), description_(std::move(description)) {}

  int32_t code() const { return code_; }
  const std::string& description() const { return description_; }

 private:
  int32_t code_;
  std::string description_;
};

// Codes of the platform's own failures.
inline constexpr int32_t kOverflowCode = 6;
inline constexpr int32_t kOutOfMemoryCode = 7;
inline constexpr int32_t kTypeMismatchCode = 13;
inline constexpr int32_t kInvalidUseOfNullCode = 94;
inline constexpr int32_t kInternalErrorCode = 51;

// The system's own codes. 65001 is the form decoder's; the others mark limits
// and configuration faults that the gateway reports on the internal error page.
inline constexpr int32_t kUrlDecodeCode = 65001;
inline constexpr int32_t kBodyTooLargeCode = 65002;
inline constexpr int32_t kBodyIncompleteCode = 65003;
inline constexpr int32_t kNotConfiguredCode = 65004;

Failure OverflowFailure();          // 6 "Overflow"
Failure TypeMismatchFailure();      // 13 "Type mismatch"
Failure InvalidUseOfNullFailure();  // 94 "Invalid use of Null"

// errno and its text, with what was being done in front: "Cannot open x: ...".
Failure SystemFailure(int err, const std::string& what);

// The failure behind the exception being handled: a Failure as it is, an
// out-of-memory condition as code 7, any other std::exception as code 51.
// Anything else (the gateway's RequestEnd) goes on unchanged. Call only
// inside a catch block.
Failure CurrentFailure();
