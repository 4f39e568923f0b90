#include "gateway/fastcgi/records.h"

namespace fastcgi {

namespace {

uint8_t Byte(const char* p, size_t i) { return static_cast<uint8_t>(p[i]); }

// A pair's length: one byte when its top bit is clear, else four bytes of
// which the top bit is dropped. False when the bytes end first.
bool ReadLength(std::string_view bytes, size_t& at, size_t& length) {
  if (at >= bytes.size()) return false;
  uint8_t first = Byte(bytes.data(), at);
  if (first < 0x80) {
    length = first;
    at += 1;
    return true;
  }
  if (bytes.size() - at < 4) return false;
  length = (size_t{first & 0x7Fu} << 24) | (size_t{Byte(bytes.data(), at + 1)} << 16) |
           (size_t{Byte(bytes.data(), at + 2)} << 8) | Byte(bytes.data(), at + 3);
  at += 4;
  return true;
}

void AppendLength(std::string& out, size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<char>(length));
    return;
  }
  out.push_back(static_cast<char>(0x80 | ((length >> 24) & 0x7F)));
  out.push_back(static_cast<char>((length >> 16) & 0xFF));
  out.push_back(static_cast<char>((length >> 8) & 0xFF));
  out.push_back(static_cast<char>(length & 0xFF));
}

}  // namespace

RecordHeader DecodeHeader(const char* bytes) {
  return RecordHeader{
      Byte(bytes, 0),
      Byte(bytes, 1),
      static_cast<uint16_t>((Byte(bytes, 2) << 8) | Byte(bytes, 3)),
      static_cast<uint16_t>((Byte(bytes, 4) << 8) | Byte(bytes, 5)),
      Byte(bytes, 6),
  };
}

void EncodeHeader(char* out, uint8_t type, uint16_t request_id, uint16_t content_length) {
  out[0] = static_cast<char>(kVersion);
  out[1] = static_cast<char>(type);
  out[2] = static_cast<char>(request_id >> 8);
  out[3] = static_cast<char>(request_id & 0xFF);
  out[4] = static_cast<char>(content_length >> 8);
  out[5] = static_cast<char>(content_length & 0xFF);
  out[6] = 0;  // no padding
  out[7] = 0;
}

void AppendRecord(std::string& out, uint8_t type, uint16_t request_id, std::string_view content) {
  char header[kHeaderSize];
  EncodeHeader(header, type, request_id, static_cast<uint16_t>(content.size()));
  out.append(header, kHeaderSize);
  out.append(content);
}

void AppendEndRequest(std::string& out, uint16_t request_id, int32_t app_status,
                      ProtocolStatus status) {
  uint32_t s = static_cast<uint32_t>(app_status);
  const char body[8] = {static_cast<char>(s >> 24),         static_cast<char>((s >> 16) & 0xFF),
                        static_cast<char>((s >> 8) & 0xFF), static_cast<char>(s & 0xFF),
                        static_cast<char>(status),          0,
                        0,                                  0};
  AppendRecord(out, kEndRequest, request_id, std::string_view(body, sizeof body));
}

void AppendUnknownType(std::string& out, uint8_t type) {
  const char body[8] = {static_cast<char>(type), 0, 0, 0, 0, 0, 0, 0};
  AppendRecord(out, kUnknownType, 0, std::string_view(body, sizeof body));
}

bool ParseNameValues(std::string_view bytes, std::vector<NameValue>& pairs) {
  size_t at = 0;
  while (at < bytes.size()) {
    size_t name_length, value_length;
    if (!ReadLength(bytes, at, name_length) || !ReadLength(bytes, at, value_length)) return false;
    // Compared with what is left, so that no sum of lengths can wrap.
    if (name_length > bytes.size() - at || value_length > bytes.size() - at - name_length)
      return false;
    pairs.push_back({bytes.substr(at, name_length), bytes.substr(at + name_length, value_length)});
    at += name_length + value_length;
  }
  return true;
}

void AppendNameValue(std::string& out, std::string_view name, std::string_view value) {
  AppendLength(out, name.size());
  AppendLength(out, value.size());
  out.append(name);
  out.append(value);
}

bool AnswerGetValues(std::string_view content, std::string& out) {
  std::vector<NameValue> asked;
  if (!ParseNameValues(content, asked)) return false;
  std::string body;
  for (const NameValue& pair : asked) {
    // One process serves one connection and one request at a time.
    if (pair.name == "FCGI_MAX_CONNS" || pair.name == "FCGI_MAX_REQS")
      AppendNameValue(body, pair.name, "1");
    else if (pair.name == "FCGI_MPXS_CONNS")
      AppendNameValue(body, pair.name, "0");
    if (body.size() > kMaxContent) return false;  // only by repeating names
  }
  AppendRecord(out, kGetValuesResult, 0, body);
  return true;
}

}  // namespace fastcgi
