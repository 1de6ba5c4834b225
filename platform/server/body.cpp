#include "platform/server/body.h"

#include <boost/asio/error.hpp>

#include "platform/server/socket_io.h"

namespace http::detail {

namespace bhttp = boost::beast::http;

namespace {
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The read buffer's room while a body streams in: each read from the socket
// takes up to this much (an empty buffer would take 512 bytes a call). It
// lives only while the connection serves requests.
constexpr std::size_t kBodyReadRoom = 64 * 1024;
}  // namespace

bool UploadSlot::Take(Gauges& gauges, std::size_t limit) {
  if (gauges.uploads.fetch_add(1, std::memory_order_relaxed) >= limit && limit != 0) {
    gauges.uploads.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  gauges_ = &gauges;
  return true;
}

void UploadSlot::Release() {
  if (gauges_) gauges_->uploads.fetch_sub(1, std::memory_order_relaxed);
  gauges_ = nullptr;
}

std::size_t Body::Read(std::span<char> buf, Error* err) {
  if (failed_) {
    if (err) *err = failed_;
    return 0;
  }
  if (Done() || buf.empty()) return 0;
  if (expectContinue_ && !continueSent_ && !answerStarted_) {
    continueSent_ = true;
    if (Error e = stream_.Write({kContinue})) {
      failed_ = e;
      if (err) *err = e;
      return 0;
    }
  }
  if (buf_.capacity() < kBodyReadRoom) {
    auto left = parser_.content_length_remaining();
    if (!left || *left > buf_.size()) buf_.reserve(kBodyReadRoom);
  }
  for (;;) {
    auto& body = parser_.body;
    body.data = buf.data();
    body.size = buf.size();
    boost::system::error_code ec = stream_.ReadBody(parser_, buf_);
    if (ec == bhttp::error::need_buffer) ec = {};
    std::size_t n = buf.size() - body.size;
    if (ec) {
      bool cut = ec == bhttp::error::partial_message || ec == boost::asio::error::eof;
      failed_ = cut ? Error::New("unexpected EOF") : SocketError("read", ec);
      malformed_ =
          !cut && ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category();
      // What follows in the connection can no longer be framed.
      stream_.DontReuse();
      if (n > 0) return n;
      if (err) *err = failed_;
      return 0;
    }
    if (Done() && slot_) slot_->Release();  // before the answer, which the client may await
    if (n > 0 || Done()) return n;
  }
}

bool Body::Drain(std::size_t limit) {
  if (Done()) return true;
  if (ContinuePending() || failed_) return false;
  if (auto left = parser_.content_length_remaining(); left && *left > limit) return false;
  char scratch[4096];
  std::size_t total = 0;
  while (!Done()) {
    Error err;
    std::size_t n = Read(scratch, &err);
    if (err) return false;
    total += n;
    if (total > limit) return false;
  }
  return true;
}

}  // namespace http::detail
