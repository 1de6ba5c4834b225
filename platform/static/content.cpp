/*
 * Answers a request from one open ContentSource with the whole content, a single range or several
 * ranges framed as multipart. ServeContent settles the preconditions first, then the type and
 * size, then the ranges, and writes the status only when the headers for the body are set, so a
 * failed type or size lookup can still become a 500. SendRange then moves the bytes by the first
 * route the source offers: memory, descriptor, or buffered reads.
 */
#include "platform/static/content.h"

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/base/cooperate.h"
#include "platform/http/errorreply.h"
#include "platform/http/httpdate.h"
#include "platform/http/mediatype.h"
#include "platform/static/byterange.h"
#include "platform/static/conditional.h"

namespace http {

namespace {

using platform::Time;

// Texts of the responder's own replies.
constexpr std::string_view kInternalError = "500 Internal Server Error";
constexpr std::string_view kInvalidRange = "invalid range";
constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";

constexpr std::size_t kCopyBuffer = 32 * 1024;

bool Known(Time t) {
  return t != platform::kNoTime;
}

// The content type: the caller's, else by extension, else sniffed from the
// first bytes. The source is left where the sniffing stopped: every send
// positions it (or uses offsets) itself.
bool ContentType(ResponseWriter& w, std::string_view name, ContentSource& content,
                 std::string* type) {
  // A type the caller set, even an empty one, turns off both the extension lookup and the
  // sniffing, so *type can come back empty.
  if (w.header().Has("Content-Type")) {
    *type = std::string(w.header().Get("Content-Type"));
    return true;
  }
  *type = TypeByExtension(Extension(name));
  // A remembered type spares the read; one sniffed here is handed to the source so that it can
  // answer KnownType later.
  if (type->empty() && !content.KnownType(type)) {
    platform::Error err;
    *type = SniffContentType(content, &err);
    if (err) return false;
    content.SniffedType(*type);
  }
  w.header().Set("Content-Type", *type);
  return true;
}

// A negative size counts as a failure too, since Content-Length and the range arithmetic need a
// size of at least 0.
bool Size(ContentSource& content, int64_t* size) {
  platform::Error err;
  *size = content.Size(&err);
  return !err && *size >= 0;
}

// Eight random values give eight hex digits each, lowest four bits first, 64 characters in all.
std::string RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 8; ++i) {
    uint32_t v = rd();
    for (int j = 0; j < 8; ++j, v >>= 4) b += kHex[v & 0xf];
  }
  return b;
}

// Sends `r` of the content: zero copy when the source has a descriptor.
bool SendRange(ResponseWriter& w, ContentSource& content, const ByteRange& r) {
  if (std::string_view all; content.View(&all)) {
    // Size and View are separate answers of the source: when the view is too short for the range,
    // nothing is sent instead of a cut piece.
    if (r.start < 0 || r.start + r.length > int64_t(all.size())) return false;
    return !w.Write(all.substr(std::size_t(r.start), std::size_t(r.length)));
  }
  if (int fd = content.Fd(); fd >= 0) return !w.SendFile(fd, r.start, r.length);
  platform::Error err;
  content.Seek(r.start, SEEK_SET, &err);
  if (err) return false;
  auto buf = std::make_unique<char[]>(kCopyBuffer);
  for (int64_t left = r.length; left > 0;) {
    // A range of 70000 bytes goes out as 32768, 32768 and 4464.
    std::size_t want = std::size_t(std::min<int64_t>(left, kCopyBuffer));
    std::size_t n = content.Read(std::span<char>(buf.get(), want), &err);
    // A read of 0 with bytes still owed means the content ended before the range did; without this
    // test the loop would not end.
    if (err || n == 0) return false;
    if (w.Write(std::string_view(buf.get(), n))) return false;
    left -= int64_t(n);
    // A fast reader never makes the write wait: the loop's other
    // connections get their turns here.
    platform::Pace();
  }
  return true;
}

// The multipart/byteranges framing: one header per part, then the closing
// delimiter.
struct Multipart {
  std::string boundary;
  std::vector<std::string> heads;
  std::string tail;
  int64_t length = 0;  // the whole body
};

// Builds all the framing before anything is sent, because Content-Length must count it. Each head
// after the first starts with the line break that closes the part before it. For ranges of 10 and
// 20 bytes, length is 30 plus the sizes of both heads and the tail.
Multipart Frame(const std::vector<ByteRange>& ranges, int64_t size, std::string_view type) {
  Multipart m;
  m.boundary = RandomBoundary();
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    std::string h = i == 0 ? "" : "\r\n";
    h += "--" + m.boundary + "\r\nContent-Range: " + ContentRangeValue(ranges[i], size) + "\r\n";
    if (!type.empty()) h += "Content-Type: " + std::string(type) + "\r\n";
    h += "\r\n";
    m.length += int64_t(h.size()) + ranges[i].length;
    m.heads.push_back(std::move(h));
  }
  m.tail = "\r\n--" + m.boundary + "--\r\n";
  m.length += int64_t(m.tail.size());
  return m;
}

}  // namespace

std::string SniffContentType(ContentSource& content, Error* err) {
  char buf[kSniffLen];
  std::size_t got = 0;
  // Read may return less than asked for, so one call is not enough: the loop ends when the buffer
  // is full or the content is.
  while (got < sizeof buf) {
    std::size_t n = content.Read(std::span<char>(buf + got, sizeof buf - got), err);
    if (*err) return "";
    if (n == 0) break;
    got += n;
  }
  return DetectContentType(std::string_view(buf, got));
}

// A failed seek to the end gives -1. A failed seek back still returns the size but leaves *err
// set, so callers must check *err and not just the result.
int64_t ContentSource::Size(Error* err) {
  int64_t size = Seek(0, SEEK_END, err);
  if (*err) return -1;
  Seek(0, SEEK_SET, err);
  return size;
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, Time modTime,
                  ContentSource& content) {
  Header& h = w.header();
  if (Known(modTime)) {
    // Formatted where the thread formats every answer's date; Set copies it.
    thread_local std::string date;
    date.clear();
    AppendHTTPDate(date, modTime);
    h.Set("Last-Modified", date);
  }

  std::string etag(h.Get("Etag"));
  // Decided before the type and size are looked up, so a 304 or 412 reads nothing from the source.
  if (int status = CheckPreconditions(r, etag, modTime)) {
    if (status == 304) {
      h.Del("Content-Type");
      h.Del("Content-Length");
    }
    w.WriteHeader(status);
    return;
  }

  std::string type;
  int64_t size = 0;
  if (!ContentType(w, name, content, &type) || !Size(content, &size)) {
    ErrorReply(w, kInternalError, 500);
    return;
  }

  std::vector<ByteRange> ranges;
  std::string_view rangeHeader = r.header.Get("Range");
  if (!rangeHeader.empty() && IfRangeAllows(r, etag, modTime)) {
    RangeSet set = ParseRange(rangeHeader, size);
    if (set.status == RangeStatus::kMalformed) {
      // Last-Modified was set above for the content and does not describe the error text sent in
      // its place.
      h.Del("Last-Modified");
      ErrorReply(w, kInvalidRange, 416);
      return;
    }
    // No range can overlap an empty content, so with size 0 this is passed over and the answer is
    // a plain 200 of length 0.
    if (set.status == RangeStatus::kNoOverlap && size > 0) {
      h.Del("Last-Modified");
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      ErrorReply(w, kNoOverlap, 416);
      return;
    }
    // A set of ranges larger than the content is cheaper to answer whole.
    int64_t sum = 0;
    // For a content of 100 bytes, "bytes=0-59,40-99" adds up to 120, so ranges stays empty and the
    // whole content is sent with 200.
    for (const ByteRange& br : set.ranges) sum += br.length;
    if (sum <= size) ranges = std::move(set.ranges);
  }

  h.Set("Accept-Ranges", "bytes");
  bool head = r.method == "HEAD";
  if (ranges.empty()) {
    h.Set("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    if (!head && size > 0) SendRange(w, content, ByteRange{0, size});
    return;
  }
  if (ranges.size() == 1) {
    h.Set("Content-Range", ContentRangeValue(ranges[0], size));
    h.Set("Content-Length", std::to_string(ranges[0].length));
    w.WriteHeader(206);
    if (!head) SendRange(w, content, ranges[0]);
    return;
  }
  Multipart m = Frame(ranges, size, type);
  // Replaces the content's own type, which Frame has already written into the part heads.
  h.Set("Content-Type", "multipart/byteranges; boundary=" + m.boundary);
  h.Set("Content-Length", std::to_string(m.length));
  w.WriteHeader(206);
  if (head) return;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // The 206 and its Content-Length are already written, so a failure here can only end the body
    // early.
    if (w.Write(m.heads[i]) || !SendRange(w, content, ranges[i])) return;
    platform::Pace();  // many small ranges are a long answer too
  }
  w.Write(m.tail);
}

}  // namespace http
