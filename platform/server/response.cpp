#include "platform/server/response.h"

#include <cstring>
#include <ctime>
#include <stdexcept>

#include "platform/base/time.h"
#include "platform/http/mediatype.h"
#include "platform/server/conn_text.h"
#include "platform/server/serving.h"

namespace http::detail {

namespace {

constexpr std::string_view kBodyNotAllowed =
    "http: request method or response status code does not allow body";
constexpr std::string_view kTooLong = "http: wrote more than the declared Content-Length";
constexpr std::string_view kRefused = "http: the request was malformed; the server answered it";

void appendStatusLine(std::string& out, int status) {
  // WriteHeader lets only three-digit codes through.
  const char digits[] = {char('0' + status / 100), char('0' + status / 10 % 10),
                         char('0' + status % 10), ' '};
  out += "HTTP/1.1 ";
  out.append(digits, sizeof digits);
  out += StatusText(status);
  out += "\r\n";
}

// Header fields in canonical capitalisation; a line break inside a value
// would start a field of its own, so it is sent as a space.
void appendFields(std::string& out, const Header& h) {
  // Sized once for every field, then written in place.
  std::size_t room = 0;
  for (const auto& [name, value] : h.Fields()) room += name.size() + value.size() + 4;
  const std::size_t start = out.size();
  out.resize(start + room);
  char* w = out.data() + start;
  for (const auto& [name, value] : h.Fields()) {
    if (!CopyCanonicalToken(w, name)) continue;
    w += name.size();
    *w++ = ':';
    *w++ = ' ';
    if (!value.empty()) std::memcpy(w, value.data(), value.size());
    if (std::memchr(value.data(), '\r', value.size()) ||
        std::memchr(value.data(), '\n', value.size()))
      for (std::size_t i = 0; i < value.size(); ++i)
        if (w[i] == '\r' || w[i] == '\n') w[i] = ' ';
    w += value.size();
    *w++ = '\r';
    *w++ = '\n';
  }
  out.resize(std::size_t(w - out.data()));
}

// A chunk's size line: the size in lower-case hex, then CRLF.
void appendHex(std::string& out, std::size_t n) {
  char tmp[20];
  char* end = tmp + sizeof tmp;
  char* p = end;
  *--p = '\n';
  *--p = '\r';
  do {
    *--p = "0123456789abcdef"[n & 0xf];
    n >>= 4;
  } while (n != 0);
  out.append(p, std::size_t(end - p));
}

}  // namespace

Response::Response(Stream& stream, Body& body, int protoMinor, bool head, bool keepAlive)
    : stream_(stream),
      body_(body),
      protoMinor_(protoMinor),
      head_(head),
      keepAlive_(keepAlive),
      buf_(*bufText_),
      wire_(*wireText_) {}

bool Response::bodyAllowed() const {
  return !((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304);
}

void Response::WriteHeader(int status) {
  if (wroteHeader_) return;
  if (status < 100 || status > 999)
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  if (status >= 100 && status < 200 && status != 101) {
    // An interim answer goes out at once; the final one is still to come.
    std::string out;
    appendStatusLine(out, status);
    appendFields(out, header_);
    out += "\r\n";
    wire_ += out;
    sendWire();
    return;
  }
  wroteHeader_ = true;
  status_ = status;
  if (std::string_view cl = header_.Get("Content-Length");
      !cl.empty() || header_.Has("Content-Length")) {
    declared_ = ParseContentLength(cl);
    if (declared_ < 0) header_.Del("Content-Length");
  }
}

void Response::commit(bool final, std::string_view first) {
  committed_ = true;
  Header& h = header_;
  if (HasToken(h.Values("Connection"), "close") || LoopStopping()) keepAlive_ = false;

  // The rest of an unread body is read now, while a "Connection: close"
  // can still be announced when that is not possible.
  if (body_.ContinuePending() && !final) keepAlive_ = false;
  if (final && !body_.Done() && !body_.Drain(kMaxDrain)) keepAlive_ = false;
  body_.AnswerStarted();
  if (body_.Malformed()) return refuse();

  h.Del("Transfer-Encoding");
  if (!bodyAllowed()) {
    framing_ = Framing::kNone;
    if (status_ != 304) h.Del("Content-Length");
  } else {
    if (!h.Has("Content-Type") && !first.empty())
      h.Set("Content-Type", DetectContentType(first.substr(0, kSniffLen)));
    if (declared_ >= 0) {
      framing_ = Framing::kLength;
    } else if (final && buf_.size() < kBufferSize && (!head_ || written_ > 0)) {
      // A HEAD handler that wrote nothing said nothing about the length.
      h.Set("Content-Length", std::to_string(written_));
      framing_ = Framing::kLength;
    } else if (head_) {
      framing_ = Framing::kNone;
    } else if (protoMinor_ >= 1) {
      h.Set("Transfer-Encoding", "chunked");
      framing_ = Framing::kChunked;
    } else {
      framing_ = Framing::kUntilClose;
      keepAlive_ = false;
    }
    if (head_) framing_ = Framing::kNone;
  }
  if (!h.Has("Date")) h.Set("Date", CurrentDate());
  if (protoMinor_ >= 1) {
    if (!keepAlive_ && !HasToken(h.Values("Connection"), "close")) h.Set("Connection", "close");
  } else if (keepAlive_) {
    h.Set("Connection", "keep-alive");
  } else {
    h.Del("Connection");
  }

  wire_.reserve(wire_.size() + 256);
  appendStatusLine(wire_, status_);
  appendFields(wire_, h);
  wire_ += "\r\n";
}

void Response::refuse() {
  refused_ = true;
  keepAlive_ = false;
  framing_ = Framing::kNone;
  buf_.clear();
  wire_ += RawAnswer(400);
}

Error Response::emit(std::string_view data, bool last) {
  if (data.empty()) return {};
  switch (framing_) {
    case Framing::kNone:
      return {};
    case Framing::kChunked:
      appendHex(wire_, data.size());
      break;
    case Framing::kLength:
    case Framing::kUntilClose:
      break;
  }
  std::string_view tail = framing_ == Framing::kChunked ? "\r\n" : "";
  // The rest of a body of known length (a small file in one write): sent
  // with the head from where it lies, since nothing follows to join it.
  const bool ends = last && framing_ == Framing::kLength && written_ == declared_;
  if (!ends && wire_.size() + data.size() < kWireBatch) {
    wire_.append(data).append(tail);
    return {};
  }
  Error err = stream_.Write({wire_, data, tail});
  wire_.clear();
  return err;
}

Error Response::flushBuffer() {
  Error err = emit(buf_);
  buf_.clear();
  return err;
}

Error Response::sendWire() {
  Error err = stream_.Write({wire_});
  wire_.clear();
  return err;
}

Error Response::Write(std::string_view data) {
  if (!wroteHeader_) WriteHeader(200);
  if (refused_) return Error::New(std::string(kRefused));
  if (!bodyAllowed()) return Error::New(std::string(kBodyNotAllowed));
  if (stream_.Broken()) return stream_.Write({});
  if (declared_ >= 0 && written_ + int64_t(data.size()) > declared_)
    return Error::New(std::string(kTooLong));
  written_ += int64_t(data.size());
  // Fill the buffer; a full buffer sends the headers (unless sent) and is
  // framed; what does not fit in an empty buffer goes out directly.
  while (data.size() > kBufferSize - buf_.size()) {
    if (!committed_) {
      if (buf_.empty()) {
        commit(false, data.substr(0, kSniffLen));
      } else {
        std::string first = buf_ + std::string(data.substr(0, kSniffLen));
        commit(false, first);
      }
    }
    if (buf_.empty()) return emit(data, true);
    std::size_t n = kBufferSize - buf_.size();
    buf_.append(data.substr(0, n));
    data.remove_prefix(n);
    if (Error err = flushBuffer()) return err;
  }
  buf_.append(data);
  return {};
}

Error Response::SendFile(int fd, int64_t offset, int64_t count) {
  if (count <= 0) return {};
  if (!wroteHeader_) WriteHeader(200);
  if (refused_) return Error::New(std::string(kRefused));
  if (!bodyAllowed()) return Error::New(std::string(kBodyNotAllowed));
  // Small regions and what sniffing needs go through the buffer, so the
  // framing and the content type come out as for Write.
  bool sniff = !committed_ && !header_.Has("Content-Type") && buf_.size() < kSniffLen;
  if (!committed_ && (sniff || buf_.size() + std::size_t(count) < kBufferSize)) {
    int64_t n = (buf_.size() + std::size_t(count) < kBufferSize)
                    ? count
                    : std::min<int64_t>(count, int64_t(kSniffLen - buf_.size()));
    if (Error err = ResponseWriter::SendFile(fd, offset, n)) return err;
    offset += n;
    count -= n;
    if (count == 0) return {};
  }
  if (declared_ >= 0 && written_ + count > declared_) return Error::New(std::string(kTooLong));
  if (!committed_) commit(false, buf_);
  if (Error err = flushBuffer()) return err;
  written_ += count;
  if (framing_ == Framing::kNone) return {};
  if (framing_ == Framing::kChunked) appendHex(wire_, std::size_t(count));
  Error err = stream_.SendFile(fd, offset, count, wire_);
  wire_.clear();
  if (err) return err;
  if (framing_ == Framing::kChunked) wire_ += "\r\n";
  return {};
}

Error Response::Flush() {
  if (!wroteHeader_) WriteHeader(200);
  if (!committed_) commit(false, buf_);
  if (Error err = flushBuffer()) return err;
  return sendWire();
}

bool Response::Finish() {
  if (!wroteHeader_) WriteHeader(200);
  if (!committed_) commit(true, buf_);
  flushBuffer();
  if (framing_ == Framing::kChunked) wire_ += "0\r\n\r\n";
  // A body shorter than announced leaves the client waiting for the rest;
  // closing tells it the answer ended.
  if (framing_ == Framing::kLength && declared_ >= 0 && written_ < declared_) keepAlive_ = false;
  sendWire();
  if (!body_.Done() && !body_.Drain(kMaxDrain)) keepAlive_ = false;
  return keepAlive_ && stream_.Reusable();
}

}  // namespace http::detail
