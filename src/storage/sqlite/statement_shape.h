// A statement's shape: its text with each whole number that follows "=" put
// as a parameter ("WHERE matricula=123456" is "WHERE matricula=?" and
// 123456). The three statements of a report differ from student to student
// in that number alone, so a long-lived connection prepares each shape once
// and binds the numbers; SQLite compares a column with a bound integer as
// with the same integer written in the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct StatementShape {
  std::string text;              // with "?" in place of each number taken
  std::vector<int64_t> numbers;  // in order, to bind to ?1, ?2, ...
};

// Numbers are taken only where nothing else could be meant: after "=" and
// blanks, an optional "-", decimal digits that fit in 64 bits, and no
// letter, digit, "_", "." or "$" after them. Text in quotes ('...', "...",
// [...], `...`) and in comments is left as it is, as are numbers anywhere
// else (LIMIT 1, ORDER BY 1, a name like t1).
StatementShape ShapeOf(std::string_view sql);
