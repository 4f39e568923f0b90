// The template line reader (CopyTemplate) on a file it opens by its path:
// what reaches the response must be the reference model's reading of the
// file — CR or CR LF ends a line, a lone LF is an ordinary character, every
// line goes out with CR LF, the last line gains its end.
//
// A first input byte "R" puts the input behind 64 KB of filler, less up to
// seven bytes, so that its line ends fall on the boundary between two reads
// of the file. (Lines longer than 1 MB, which go out in pieces, cost too much
// per run here; the fault tests copy such lines through the program.)
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "gateway/request.h"
#include "platform/failure.h"
#include "templates/template_copier.h"

namespace {

// The template is a file in memory, which CopyTemplate opens by its path
// under /proc/self/fd: a file on the disk rewritten at every run had the file
// system write it out at every close, which cost more than the copy itself.
int template_fd = -1;
std::string template_path;

struct NoInput : RequestInput {
  size_t Read(char*, size_t) override { return 0; }
};

// Searches rather than steps byte by byte, so the model stays cheap beside
// the instrumented code it checks.
std::string ModelCopy(const std::string& file) {
  std::string out;
  size_t start = 0;
  while (start < file.size()) {
    size_t cr = file.find('\r', start);
    if (cr == std::string::npos) {
      out.append(file, start, std::string::npos).append("\r\n");
      break;
    }
    out.append(file, start, cr - start).append("\r\n");
    start = cr + 1 < file.size() && file[cr + 1] == '\n' ? cr + 2 : cr + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  template_fd = memfd_create("arriba.html", MFD_CLOEXEC);
  FUZZ_CHECK(template_fd >= 0, "memfd_create failed");
  template_path = "/proc/self/fd/" + std::to_string(template_fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string file;
  if (size > 0) {
    size_t shift = size > 1 ? data[1] % 8 : 0;
    if (data[0] == 'R') file.assign(64 * 1024 - shift, 'r');
  }
  file.append(reinterpret_cast<const char*>(data), size);

  FUZZ_CHECK(ftruncate(template_fd, 0) == 0 &&
                 pwrite(template_fd, file.data(), file.size(), 0) ==
                     static_cast<ssize_t>(file.size()),
             "cannot write the template");

  ProcessVariables variables;
  NoInput no_input;
  StringWriter output;
  RequestEnvironment request(variables, no_input, output);
  try {
    CopyTemplate(request, template_path);
  } catch (const Failure& failure) {
    FUZZ_CHECK(false, "CopyTemplate failed: " + failure.description());
  }
  const std::string& out = output.bytes();
  std::string want = ModelCopy(file);
  FUZZ_CHECK(out == want, "template " + Escaped(file) + "\n" + FirstDifference(out, want));
  return 0;
}
