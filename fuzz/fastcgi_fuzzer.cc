// The FastCGI layer on record streams as a web server might send them, over a
// socketpair: the input is written to one end and closed, one connection is
// served on the other (tests/support/fastcgi_echo.h answers each request),
// and what comes back must be
//   - whole records of protocol version 1 without padding, of the types an
//     application sends, and nothing after the last one;
//   - for each request the responder ran, in order: its STDOUT stream equal
//     to what it wrote (none when it was aborted), the empty STDOUT record,
//     then END_REQUEST with its status 3; only the last request may lack
//     them, when the connection ended while it ran;
//   - GET_VALUES answered with one connection, one request, no multiplexing.
// A parameter FLUSH makes the responder send its first line before the rest.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "gateway/fastcgi/connection.h"
#include "gateway/fastcgi/listener.h"
#include "gateway/fastcgi/records.h"
#include "support/fastcgi_echo.h"

namespace {

struct Served {
  uint16_t id;
  std::string output;  // what reaches the server
  bool aborted;        // then no empty STDOUT record
};

std::vector<Served> served;

// Output written once an abort is known is dropped; what was flushed before
// has gone out.
void Respond(fastcgi::Request& request) {
  std::string text = EchoText(request);
  std::string sent;
  size_t cut = request.Param("FLUSH") ? text.find('\n') : std::string::npos;
  if (cut != std::string::npos) {
    request.Write(std::string_view(text).substr(0, cut + 1));
    request.Flush();
    if (!request.aborted()) sent = text.substr(0, cut + 1);
    request.Write(std::string_view(text).substr(cut + 1));
  } else {
    request.Write(text);
  }
  request.End(3);
  served.push_back({request.id(), request.aborted() ? sent : text, request.aborted()});
}

uint32_t Big32(const std::string& s, size_t at) {
  return (uint32_t{static_cast<uint8_t>(s[at])} << 24) |
         (uint32_t{static_cast<uint8_t>(s[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[at + 2])} << 8) | static_cast<uint8_t>(s[at + 3]);
}

void CheckAnswer(const std::string& input, const std::string& answer) {
  size_t at = 0, next_served = 0;
  std::string stdout_stream;
  bool stdout_ended = false;
  while (at < answer.size()) {
    FUZZ_CHECK(answer.size() - at >= fastcgi::kHeaderSize, "a header cut short in the answer");
    fastcgi::RecordHeader h = fastcgi::DecodeHeader(answer.data() + at);
    FUZZ_CHECK(h.version == 1 && h.padding_length == 0, Escaped(answer.substr(at, 8)));
    FUZZ_CHECK(answer.size() - at - fastcgi::kHeaderSize >= h.content_length,
               "a record cut short in the answer");
    std::string content = answer.substr(at + fastcgi::kHeaderSize, h.content_length);
    at += fastcgi::kHeaderSize + h.content_length;
    switch (h.type) {
      case fastcgi::kStdout:
        FUZZ_CHECK(next_served < served.size() && h.request_id == served[next_served].id,
                   "STDOUT of a request the responder did not run");
        FUZZ_CHECK(!stdout_ended, "STDOUT after its empty record");
        if (content.empty()) stdout_ended = true;
        stdout_stream += content;
        break;
      case fastcgi::kEndRequest: {
        FUZZ_CHECK(h.content_length == 8, Escaped(content));
        int32_t app_status = static_cast<int32_t>(Big32(content, 0));
        uint8_t protocol_status = static_cast<uint8_t>(content[4]);
        if (app_status != 3) {
          FUZZ_CHECK(app_status == 0, Escaped(content));
          // A second request refused while one is open comes between that
          // one's records; one of another role, or aborted before the
          // responder ran, has no output.
          FUZZ_CHECK(protocol_status == fastcgi::kCantMpxConn ||
                         ((protocol_status == fastcgi::kRequestComplete ||
                           protocol_status == fastcgi::kUnknownRole) &&
                          stdout_stream.empty()),
                     Escaped(content));
          break;
        }
        FUZZ_CHECK(protocol_status == fastcgi::kRequestComplete, Escaped(content));
        FUZZ_CHECK(next_served < served.size(), "END_REQUEST of a request not run");
        const Served& s = served[next_served++];
        FUZZ_CHECK(h.request_id == s.id, "END_REQUEST of another request");
        FUZZ_CHECK(stdout_stream == s.output, FirstDifference(stdout_stream, s.output));
        FUZZ_CHECK(stdout_ended == !s.aborted, "the empty STDOUT record is missing or sent");
        stdout_stream.clear();
        stdout_ended = false;
        break;
      }
      case fastcgi::kGetValuesResult: {
        std::vector<fastcgi::NameValue> pairs;
        FUZZ_CHECK(h.request_id == 0 && fastcgi::ParseNameValues(content, pairs), Escaped(content));
        for (const fastcgi::NameValue& p : pairs)
          FUZZ_CHECK(((p.name == "FCGI_MAX_CONNS" || p.name == "FCGI_MAX_REQS") && p.value == "1") ||
                         (p.name == "FCGI_MPXS_CONNS" && p.value == "0"),
                     Escaped(content));
        break;
      }
      case fastcgi::kUnknownType:
        FUZZ_CHECK(h.request_id == 0 && h.content_length == 8, Escaped(content));
        break;
      default:
        FUZZ_CHECK(false, "a record of type " + std::to_string(h.type) + " in the answer");
    }
  }
  FUZZ_CHECK(next_served + 1 >= served.size(),
             std::to_string(served.size() - next_served) + " requests run without an end; input " +
                 Escaped(input));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // The whole input fits in the socket's buffer (max_len is far below it),
  // and so does the answer, at most about twice as long.
  size_t at = 0;
  while (at < input.size()) {
    ssize_t n = send(fds[1], input.data() + at, input.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  served.clear();
  static fastcgi::Connection connection;
  connection.Adopt(fds[0]);
  fastcgi::ServeConnection(connection, Respond);
  std::string answer;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fds[1], buffer, sizeof buffer)) > 0) answer.append(buffer, n);
  close(fds[1]);
  CheckAnswer(input, answer);
  return 0;
}
