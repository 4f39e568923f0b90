#include "gateway/response.h"

#include "platform/io.h"

void ResponseWriter::WriteLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text);
  line.append("\r\n");
  Write(line);
}

DescriptorWriter::DescriptorWriter(int fd) : fd_(fd), start_(RewindableOffset(fd)) {}

void DescriptorWriter::Write(std::string_view bytes) { WriteOnce(fd_, bytes); }

bool DescriptorWriter::Rewind() { return SeekTo(fd_, start_); }

void DescriptorWriter::CutHere() { TruncateAtPosition(fd_); }

bool StringWriter::Rewind() {
  if (!rewindable_) return false;
  bytes_.clear();
  return true;
}
