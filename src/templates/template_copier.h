// Copies the page templates from the working directory into the response.
#pragma once

#include <string>

#include "gateway/request.h"

// Copies the file line by line: CR or CR LF ends a line, a lone LF is an
// ordinary character, and every line goes out with CR LF. The file is read in
// pieces and never held whole. A file that cannot be opened or read is a
// failure, with errno as its code; anything but a regular file (a FIFO, a
// device) is refused at once with EINVAL, "Not a regular file".
// A small file that has not changed for a while is kept, lines and identity,
// for the process: while the path still names the same file, unchanged
// (device, inode, size, modification and change times to the nanosecond),
// the kept lines are copied without opening it.
void CopyTemplate(RequestEnvironment& request, const std::string& path);

void WriteTopTemplate(RequestEnvironment& request);     // "arriba.html"
void WriteBottomTemplate(RequestEnvironment& request);  // "abajo.html"
