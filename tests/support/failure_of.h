// The failure that a call raises, or none.
#pragma once

#include <optional>

#include "platform/failure.h"

template <typename Call>
std::optional<Failure> FailureOf(Call call) {
  try {
    call();
  } catch (const Failure& failure) {
    return failure;
  }
  return std::nullopt;
}
