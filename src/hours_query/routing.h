// Routing by the upper-cased method and the option of PATH_INFO. HandleRequest
// itself is declared with the gateway, which calls it.
#pragma once

void HandleGet();
void HandlePost();
