// The stream in which the Access file's reader process hands the rows to the
// process that stores them: a sequence of frames, each a tag byte and its
// fields in the machine's byte order (both ends are the same program).
//
//   'T' u8 table            the rows of StudentHoursTables()[table] follow
//   'R' cell...             one row, a cell per column the schema names
//   'E' i64 rows            end of the table's rows
//   'F' i32 code, text      the reader failed; nothing follows
//   'D'                     every table was read
//
// A cell is a kind byte, then for kInteger an i64, for kReal a double, for
// kText and kBlob a u32 length and the bytes. Text is UTF-8.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace access_frames {

enum Tag : char {
  kTable = 'T',
  kRow = 'R',
  kEndTable = 'E',
  kFailed = 'F',
  kDone = 'D',
};

enum CellKind : uint8_t { kNull = 0, kInteger = 1, kReal = 2, kText = 3, kBlob = 4 };

// Buffers frames and writes them to a file descriptor; a write that fails
// (the reading end went away) ends the writer's process.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  ~Writer() { Flush(); }

  void Byte(uint8_t b) { buffer_.push_back(static_cast<char>(b)); }
  template <typename T>
  void Number(T n) {
    buffer_.append(reinterpret_cast<const char*>(&n), sizeof n);
  }
  void Bytes(const char* data, size_t size) {
    Number<uint32_t>(static_cast<uint32_t>(size));
    buffer_.append(data, size);
  }

  // Frames are written whole: what was buffered since a mark can be taken
  // back (a row that could not be read to its end), and only whole frames
  // reach the descriptor.
  size_t Mark() const { return buffer_.size(); }
  void Rewind(size_t mark) { buffer_.resize(mark); }
  void FrameDone() {
    if (buffer_.size() >= kFlushAt) Flush();
  }

  void Flush() {
    size_t done = 0;
    while (done < buffer_.size()) {
      ssize_t n = write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(3);
      done += static_cast<size_t>(n);
    }
    buffer_.clear();
  }

 private:
  static constexpr size_t kFlushAt = 1 << 16;
  int fd_;
  std::string buffer_;
};

// Reads frames from a file descriptor; Fill reports false at the end of the
// stream, so that a stream cut short is told from a complete one.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  bool Byte(uint8_t* b) { return Take(b, 1); }
  template <typename T>
  bool Number(T* n) {
    return Take(n, sizeof *n);
  }
  bool Bytes(std::string* out) {
    uint32_t size = 0;
    if (!Number(&size)) return false;
    out->resize(size);
    return Take(out->data(), size);
  }

 private:
  bool Take(void* out, size_t size) {
    char* dest = static_cast<char*>(out);
    while (size > 0) {
      if (pos_ == end_ && !Fill()) return false;
      size_t n = std::min(size, end_ - pos_);
      std::memcpy(dest, buffer_ + pos_, n);
      pos_ += n;
      dest += n;
      size -= n;
    }
    return true;
  }

  bool Fill() {
    for (;;) {
      ssize_t n = read(fd_, buffer_, sizeof buffer_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pos_ = 0;
      end_ = static_cast<size_t>(n);
      return true;
    }
  }

  int fd_;
  char buffer_[1 << 16];
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace access_frames
