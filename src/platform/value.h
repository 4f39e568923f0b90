// A field's value as a row set yields it: a value of the column's kind, or
// null. Text is in the code page of the program.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

using Null = std::monostate;
using Value = std::variant<Null, int64_t, double, bool, std::string>;

inline bool IsNull(const Value& value) { return std::holds_alternative<Null>(value); }

// The value as text: null is empty text, a whole number its decimal text, a
// fraction the shortest text that reads back the same ("12.5"), a Boolean
// "True" or "False".
std::string ValueText(const Value& value);

// total + value, as a 32-bit integer (a fraction rounds half to even). A null
// value is the invalid-use-of-null failure, a text that is no number the
// type-mismatch failure, a sum outside the range the overflow failure.
int32_t AddValueToInt32(int32_t total, const Value& value);
