// FastCGI records (protocol version 1): the header, the name-value pairs of
// PARAMS and GET_VALUES, and the records this side sends. Pure functions on
// bytes; connection.h does the reading and writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fastcgi {

inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kMaxContent = 65535;
// Header, the most content and the most padding a header can announce.
inline constexpr size_t kMaxRecord = kHeaderSize + kMaxContent + 255;

enum RecordType : uint8_t {
  kBeginRequest = 1,
  kAbortRequest = 2,
  kEndRequest = 3,
  kParams = 4,
  kStdin = 5,
  kStdout = 6,
  kStderr = 7,
  kData = 8,
  kGetValues = 9,
  kGetValuesResult = 10,
  kUnknownType = 11,
};

inline constexpr uint16_t kResponder = 1;
inline constexpr uint8_t kKeepConn = 1;  // BEGIN_REQUEST flags

enum ProtocolStatus : uint8_t {
  kRequestComplete = 0,
  kCantMpxConn = 1,
  kOverloaded = 2,
  kUnknownRole = 3,
};

struct RecordHeader {
  uint8_t version;
  uint8_t type;
  uint16_t request_id;
  uint16_t content_length;
  uint8_t padding_length;
};

// The header in the first kHeaderSize bytes.
RecordHeader DecodeHeader(const char* bytes);

// Writes a header into the kHeaderSize bytes at out.
void EncodeHeader(char* out, uint8_t type, uint16_t request_id, uint16_t content_length);

// Appends one record without padding; content is at most kMaxContent bytes.
void AppendRecord(std::string& out, uint8_t type, uint16_t request_id, std::string_view content);

// Appends FCGI_END_REQUEST.
void AppendEndRequest(std::string& out, uint16_t request_id, int32_t app_status,
                      ProtocolStatus status);

// Appends FCGI_UNKNOWN_TYPE, the answer to a management record of a type this
// side does not know.
void AppendUnknownType(std::string& out, uint8_t type);

struct NameValue {
  std::string_view name;
  std::string_view value;
};

// Splits a whole stream of name-value pairs. The views point into bytes.
// False when a length runs past the end: a malformed stream.
bool ParseNameValues(std::string_view bytes, std::vector<NameValue>& pairs);

// Appends one name-value pair, each length in one byte below 128, else four.
void AppendNameValue(std::string& out, std::string_view name, std::string_view value);

// The FCGI_GET_VALUES_RESULT record that answers a GET_VALUES content: one
// connection, one request, no multiplexing; names this side does not know are
// left out. False when the content is malformed.
bool AnswerGetValues(std::string_view content, std::string& out);

}  // namespace fastcgi
