// Internal to the server: a request's body, streamed from the connection.
//
// Bytes are parsed straight into the reader's buffer (Content-Length and
// chunked alike), so a body of any size passes through a small buffer. When
// the client asked for "100-continue", the interim answer goes out on the
// first read. One per request; used only by its coroutine.
#pragma once

#include "platform/http/http.h"
#include "platform/server/stream.h"

namespace http::detail {

// One of the listener's places for a request whose body is still to come
// (Limits::uploads): taken before the handler runs, given back once the
// body has been read whole, or when the request ends.
class UploadSlot {
 public:
  UploadSlot() = default;
  ~UploadSlot() { Release(); }
  UploadSlot(const UploadSlot&) = delete;
  UploadSlot& operator=(const UploadSlot&) = delete;
  // False when `limit` are taken already (0: no limit).
  bool Take(Gauges& gauges, std::size_t limit);
  void Release();

 private:
  Gauges* gauges_ = nullptr;
};

class Body : public BodySource {
 public:
  // slot, if given, is released once the body has been read whole.
  Body(Stream& stream, RequestParser& parser, boost::beast::flat_buffer& buf, bool expectContinue,
       UploadSlot* slot = nullptr)
      : stream_(stream), parser_(parser), buf_(buf), expectContinue_(expectContinue), slot_(slot) {}

  std::size_t Read(std::span<char> buf, Error* err) override;

  // Whether every body byte has been read.
  bool Done() const { return parser_.is_done(); }
  // Whether the client still waits for "100 Continue" before sending.
  bool ContinuePending() const { return expectContinue_ && !continueSent_ && !Done(); }
  // Once the final answer has begun, an interim one can no longer be sent.
  void AnswerStarted() { answerStarted_ = true; }
  // Whether the body broke the framing rules (a bad chunk line): the
  // transport then answers 400 itself if the handler's answer has not
  // begun.
  bool Malformed() const { return malformed_; }
  // Reads and drops the rest of the body when it is at most `limit` bytes;
  // false when it is larger or the connection failed.
  bool Drain(std::size_t limit);

 private:
  Stream& stream_;
  RequestParser& parser_;
  boost::beast::flat_buffer& buf_;
  bool expectContinue_;
  bool continueSent_ = false;
  bool answerStarted_ = false;
  bool malformed_ = false;
  UploadSlot* slot_;
  Error failed_;
};

}  // namespace http::detail
