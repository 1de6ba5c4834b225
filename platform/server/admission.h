// Internal to the server: whether a request whose head came whole is
// served, and how.
//
// The transport's rules over the head alone: the target and the host it
// names, the framing of the body, the expectation, and whether the
// connection carries another request after this one. Pure: Admit reads
// the head and what the connection knows and says what to do; the
// connection does it. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace http::detail {

// A request head as the parser left it.
struct RequestHead {
  std::string method;  // as sent
  std::string target;  // as sent
  int version = 11;    // 10 or 11
  Header header;
  std::optional<std::uint64_t> contentLength;  // of a Content-Length field
  bool chunked = false;                        // the body is chunked
};

// What the connection does with a request. In this order: a refusal
// first; then, when the body is still to come, a place for it (the
// listener's bound); then the expectation; then the handler.
struct Admission {
  enum class Verdict {
    kServe,              // the handler is called
    kRefuse,             // RawAnswer(status), then close; nothing more is read
    kExpectationFailed,  // 417, the body not waited for, then close
  };
  Verdict verdict = Verdict::kServe;
  int status = 0;               // of kRefuse: 400 or 501
  bool bodyToCome = false;      // the body is not all in the read buffer
  bool keepAlive = false;       // the connection may carry another request
  bool expectContinue = false;  // "100 Continue" is due before the body is read
  // The request as the handler sees it, but for remoteAddr and body (set
  // by the connection). Filled in for kServe and kExpectationFailed.
  Request request;
};

// Judges head; buffered: the bytes of the body already in the read buffer.
Admission Admit(RequestHead head, std::size_t buffered);

// The status of the answer to a head the parser refused: 505 when it
// refused the version (badVersion) and the request line in head (the bytes
// read, from the request line on) ends in one of the form "HTTP/d.d", a
// version this server does not speak rather than garbage; else 400.
int BadHeadStatus(bool badVersion, std::string_view head);

}  // namespace http::detail
