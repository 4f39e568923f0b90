// The form fields of a request: the body of a POST and the query string, in
// the form encoding of HTML forms, split and decoded into FieldPairs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/request.h"

// Reads the body of a POST (from request.input, in bounded pieces), then
// splits it and QUERY_STRING into request.FieldPairs.
void ReadFormInput(RequestEnvironment& request);

// Appends one slot to pairs per "=" in text, filling the slots in order;
// past an upper bound of 32767 the slots are decoded but not kept.
void SplitFieldPairs(std::vector<FieldPair>& pairs, std::string_view text);

// "+" becomes a blank, then each "%" with its hexadecimal digits one byte.
std::string UrlDecode(std::string_view text);

// The values of every field of that name, compared without regard to case,
// joined with ";"; empty text when none.
std::string FieldValue(const std::vector<FieldPair>& pairs, std::string_view name);
