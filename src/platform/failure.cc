#include "platform/failure.h"

#include <cstring>
#include <exception>
#include <new>

Failure OverflowFailure() { return Failure(kOverflowCode, "Overflow"); }
Failure TypeMismatchFailure() { return Failure(kTypeMismatchCode, "Type mismatch"); }
Failure InvalidUseOfNullFailure() {
  return Failure(kInvalidUseOfNullCode, "Invalid use of Null");
}

Failure SystemFailure(int err, const std::string& what) {
  return Failure(err, what + ": " + std::strerror(err));
}

Failure CurrentFailure() {
  try {
    throw;
  } catch (const Failure& failure) {
    return failure;
  } catch (const std::bad_alloc&) {
    return Failure(kOutOfMemoryCode, "Out of memory");
  } catch (const std::exception& e) {
    return Failure(kInternalErrorCode, std::string("Internal error: ") + e.what());
  }
}
