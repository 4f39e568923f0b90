// The frame of every application page: the layout rows that hold each block,
// and the two notice pages, which end the request.
#pragma once

#include <cstdint>
#include <string_view>

#include "hours_query/hours_query.h"

void OpenLayoutBlock(HoursQuery& q);
void CloseLayoutBlock(HoursQuery& q);

// The two pages that end the request before HandleRequest returns, both in
// one way: their block, the bottom template, then RequestEnd.

// "AVISO DE ERROR": a condition the user can correct. Ends the request
// (RequestEnd) once the bottom template is copied.
[[noreturn]] void ShowNotice(HoursQuery& q, std::string_view message);

// "ERROR DESCONOCIDO": the code given and the description of the failure that
// the hours query trap is handling (q.handled_failure). Ends the request.
[[noreturn]] void ShowUnexpectedError(HoursQuery& q, int32_t code);
