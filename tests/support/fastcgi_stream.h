// FastCGI record streams written byte by byte, independently of the
// program's own encoder: what a web server sends, and what it must get back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace fcgi_stream {

inline std::string Record(uint8_t type, uint16_t id, std::string_view content,
                          uint8_t padding = 0) {
  std::string r;
  r += '\x01';
  r += static_cast<char>(type);
  r += static_cast<char>(id >> 8);
  r += static_cast<char>(id & 0xFF);
  r += static_cast<char>(content.size() >> 8);
  r += static_cast<char>(content.size() & 0xFF);
  r += static_cast<char>(padding);
  r += '\0';
  r += content;
  r.append(padding, '\xEE');
  return r;
}

// A stream cut into records of at most `most` bytes of content each.
inline std::string Stream(uint8_t type, uint16_t id, std::string_view content,
                          size_t most = 65535) {
  std::string r;
  for (size_t at = 0; at < content.size(); at += most)
    r += Record(type, id, content.substr(at, most));
  return r;
}

inline std::string Begin(uint16_t id, uint16_t role = 1, uint8_t flags = 0) {
  const char body[8] = {static_cast<char>(role >> 8), static_cast<char>(role & 0xFF),
                        static_cast<char>(flags), 0, 0, 0, 0, 0};
  return Record(1, id, std::string_view(body, 8));
}

inline std::string Length(size_t n) {
  if (n < 128) return std::string(1, static_cast<char>(n));
  return std::string{static_cast<char>(0x80 | (n >> 24)), static_cast<char>((n >> 16) & 0xFF),
                     static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}

inline std::string Pair(std::string_view name, std::string_view value) {
  return Length(name.size()) + Length(value.size()) + std::string(name) + std::string(value);
}

inline std::string EndRequest(uint16_t id, int32_t app_status, uint8_t protocol_status) {
  uint32_t s = static_cast<uint32_t>(app_status);
  const char body[8] = {static_cast<char>(s >> 24), static_cast<char>((s >> 16) & 0xFF),
                        static_cast<char>((s >> 8) & 0xFF), static_cast<char>(s & 0xFF),
                        static_cast<char>(protocol_status), 0, 0, 0};
  return Record(3, id, std::string_view(body, 8));
}

// The answer to a responder request: its output, the empty STDOUT record and
// END_REQUEST.
inline std::string Response(uint16_t id, std::string_view output, int32_t app_status) {
  return Stream(6, id, output) + Record(6, id, "") + EndRequest(id, app_status, 0);
}

// Bytes printable in a test's message.
inline std::string Printable(const std::string& bytes, size_t limit = 600) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  if (bytes.size() > limit) out += "...";
  return out + " (" + std::to_string(bytes.size()) + " bytes)";
}

}  // namespace fcgi_stream
