// Copies the page templates from the working directory into the response.
#pragma once

#include <string>

// Copies the file line by line: CR or CR LF ends a line, a lone LF is an
// ordinary character, and every line goes out with CR LF. The file is read in
// pieces and never held whole. A file that cannot be opened or read is a
// failure, with errno as its code; anything but a regular file (a FIFO, a
// device) is refused at once with EINVAL, "Not a regular file".
void CopyTemplate(const std::string& path);

void WriteTopTemplate();     // "arriba.html"
void WriteBottomTemplate();  // "abajo.html"
