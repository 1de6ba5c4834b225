// Internal to the server: the ResponseWriter of one request.
//
// Body bytes are buffered (kBufferSize); the framing is decided when the
// headers go out: the handler's own Content-Length, else Content-Length of
// the whole output when the handler returned with less than kBufferSize
// bytes written, else chunked (HTTP/1.1) or the end of the connection
// (HTTP/1.0). Headers go out on the first overflow of the buffer, on Flush,
// on SendFile of a large region, or when the handler returns. When the
// request body turned out malformed before that, the answer is the
// transport's raw 400 instead and what the handler writes is dropped. One
// per request; used only by its coroutine.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/pooledtext.h"
#include "platform/http/http.h"
#include "platform/server/body.h"
#include "platform/server/stream.h"

namespace http::detail {

inline constexpr std::size_t kBufferSize = 2048;
// Framed body bytes gather up to this much before they are sent: a long
// streamed answer (a multi-status of a large folder) costs a system call
// per batch, not per few chunks.
inline constexpr std::size_t kWireBatch = 64 * 1024;
// The most of an unread request body read and dropped to keep the
// connection; a longer rest closes it.
inline constexpr std::size_t kMaxDrain = 256 * 1024;

class Response : public ResponseWriter {
 public:
  // keepAlive: whether the request allows another one on the connection.
  Response(Stream& stream, Body& body, int protoMinor, bool head, bool keepAlive);

  Header& header() override { return wroteHeader_ ? late_ : header_; }
  void WriteHeader(int status) override;
  Error Write(std::string_view data) override;
  Error SendFile(int fd, int64_t offset, int64_t count) override;
  Error Flush() override;
  bool WroteHeader() const override { return wroteHeader_; }

  // Completes the answer once the handler returned and drops what is left
  // of the request body. Returns whether the connection may be reused.
  bool Finish();

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };

  bool bodyAllowed() const;
  // first: the body bytes that go out first, for sniffing.
  void commit(bool final, std::string_view first);
  // Replaces the handler's answer, not begun yet, with the transport's 400.
  void refuse();
  // last: no byte of this write follows data.
  Error emit(std::string_view data, bool last = false);
  Error flushBuffer();
  Error sendWire();

  Stream& stream_;
  Body& body_;
  const int protoMinor_;
  const bool head_;
  bool keepAlive_;

  Header header_;
  Header late_;  // what header() gives after WriteHeader: changes are ignored
  bool wroteHeader_ = false;
  bool committed_ = false;
  bool refused_ = false;  // the request's framing broke: the answer is the transport's
  int status_ = 0;
  int64_t declared_ = -1;  // the handler's Content-Length
  int64_t written_ = 0;    // body bytes the handler gave
  Framing framing_ = Framing::kNone;
  platform::PooledText bufText_, wireText_;
  std::string& buf_;   // body bytes not yet framed
  std::string& wire_;  // framed bytes not yet sent
};

}  // namespace http::detail
