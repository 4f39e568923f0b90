// The form fields of a request: the body of a POST and the query string, in
// the form encoding of HTML forms, split and decoded into FieldPairs.
#pragma once

#include <string>
#include <string_view>

void ReadFormInput();

// Appends one slot to FieldPairs per "=" in text, filling the slots in order;
// past an upper bound of 32767 the slots are decoded but not kept.
void SplitFieldPairs(std::string_view text);

// "+" becomes a blank, then each "%" with its hexadecimal digits one byte.
std::string UrlDecode(std::string_view text);

// The values of every field of that name, compared without regard to case,
// joined with ";"; empty text when none.
std::string FieldValue(std::string_view name);

// The largest body a request may declare (QUILMARO_MAX_BODY).
int64_t MaxBodyLength();
