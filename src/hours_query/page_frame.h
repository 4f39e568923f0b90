// The frame of every application page: the layout rows that hold each block,
// and the two notice pages, which end the process.
#pragma once

#include <cstdint>
#include <string_view>

void OpenLayoutBlock();
void CloseLayoutBlock();

// "AVISO DE ERROR": a condition the user can correct.
[[noreturn]] void ShowNotice(std::string_view message);

// "ERROR DESCONOCIDO": the code given and the description of the failure that
// the hours query trap is handling.
[[noreturn]] void ShowUnexpectedError(int32_t code);

inline constexpr int kExitUnexpectedError = 1;
