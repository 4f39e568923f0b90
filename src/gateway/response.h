// Where a response goes. The program writes every line through WriteLine;
// the bytes go to a ResponseWriter: standard output under CGI, a FastCGI
// stream in the persistent mode, a buffer in tests and fuzzers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Sends the bytes in one write; a failure is not reported, and a reader
  // gone away does not end the request.
  virtual void Write(std::string_view bytes) = 0;
  // Sends text and CR LF as one write (by default joined, then Write).
  virtual void WriteLine(std::string_view text);
  // Takes back what this response wrote, when the output allows it (a file
  // rewound to where the response began); false for a stream.
  virtual bool Rewind() { return false; }
  // Ends the output where it now stands, after a rewind.
  virtual void CutHere() {}
  // Sends on what a writer that gathers lines holds (a FastCGI stream),
  // before the request waits on something slow (a database server); others
  // send each line at once.
  virtual void Flush() {}
};

// A file descriptor: a pipe or socket is a stream; a regular file opened
// without O_APPEND is rewound to the offset it had when the writer was made,
// never further, so that bytes a caller put there before are kept.
class DescriptorWriter : public ResponseWriter {
 public:
  explicit DescriptorWriter(int fd);
  void Write(std::string_view bytes) override;
  bool Rewind() override;
  void CutHere() override;

 private:
  int fd_;
  int64_t start_;  // -1: a stream
};

// Every byte written, held: for tests and fuzzers. It rewinds as a file
// would when made rewindable.
class StringWriter : public ResponseWriter {
 public:
  explicit StringWriter(bool rewindable = false) : rewindable_(rewindable) {}
  void Write(std::string_view bytes) override { bytes_.append(bytes); }
  bool Rewind() override;
  void CutHere() override {}
  const std::string& bytes() const { return bytes_; }

 private:
  bool rewindable_;
  std::string bytes_;
};
