// The HTTP contract between the server and its handlers.
//
// A handler is synchronous code over a Request and a ResponseWriter; it never
// sees the socket. The server (server.h) does the transport rules: Date, no
// Server header, Content-Length for small answers and chunking for large
// ones, sniffed Content-Type, canonical header-name capitalisation, HEAD
// without body, draining or closing after an unread body.
//
// Thread safety: a Request and its ResponseWriter belong to the one request
// that is being served and must not be shared with other threads.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace http {

using platform::Error;

// Header fields: names compared without regard to case, order kept. The
// names and values are kept in blocks of the header's own that never move,
// so a request's or an answer's handful of fields costs one allocation, not
// one per long value; a view from Get, Values or Fields stays valid until
// the header is cleared, assigned or destroyed, however many fields are
// added meanwhile (a header that drops more than it holds is compacted,
// which Add may do).
class Header {
 public:
  using Field = std::pair<std::string_view, std::string_view>;
  // The list of fields takes its first room from a few that each thread
  // keeps: every request makes two or three headers.
  struct FieldRoom {
    using value_type = Field;
    template <class U>
    struct rebind {
      using other = FieldRoom;  // only ever for Field
    };
    FieldRoom() = default;
    template <class U>
    FieldRoom(const U&) noexcept {}
    Field* allocate(std::size_t n);
    void deallocate(Field* p, std::size_t n) noexcept;
    bool operator==(const FieldRoom&) const noexcept { return true; }
  };
  using FieldList = std::vector<Field, FieldRoom>;

  Header() = default;
  Header(const Header& other);
  Header& operator=(const Header& other);
  Header(Header&& other) noexcept;
  Header& operator=(Header&& other) noexcept;
  ~Header();

  // The first value of the field, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // How many times the field occurs.
  std::size_t Count(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of the field with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear();
  const FieldList& Fields() const { return fields_; }
  // The bytes the header holds for its fields (its blocks and its list).
  std::size_t Held() const;

 private:
  struct Block;
  char* room(std::size_t n);
  void compact();
  void freeBlocks(Block* keep);

  FieldList fields_;
  Block* block_ = nullptr;  // the newest; each links to the one before
  std::size_t live_ = 0;    // bytes of the fields held
  std::size_t dead_ = 0;    // bytes of removed fields still in the blocks
};

// The standard reason phrase of a status ("Not Found"), "" when unknown.
std::string_view StatusText(int status);

// The Retry-After (seconds) of a 503 given for want of something that
// comes free again soon: descriptors, or the server's room for uploads or
// unfinished headers.
inline constexpr std::string_view kRetryAfter = "1";

// Where a request's body comes from; supplied by the server.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to buf.size() body bytes (chunked bodies de-chunked) and
  // returns the count; 0 with no error at the end of the body. The first
  // call sends "100 Continue" when the client asked for it. Errors: the
  // client went away or stopped sending ("unexpected EOF", a socket
  // failure, the progress deadline), and every later call fails the same
  // way; the connection is then not reused.
  virtual std::size_t Read(std::span<char> buf, Error* err) = 0;
};

struct Request {
  std::string method;     // as sent, case kept ("GET", "get", "PROPFIND")
  std::string target;     // the request target exactly as sent ("/a%20b?x=1")
  std::string rawPath;    // the target's path, percent-encoded as sent
  std::string path;       // rawPath percent-decoded
  std::string query;      // the raw query without its "?"; "" when none
  bool hasQuery = false;  // whether the target had a "?"
  int protoMinor = 1;     // HTTP/1.x
  Header header;
  std::string host;            // the Host header (or the target's authority)
  std::string remoteAddr;      // "ip:port", IPv6 in brackets
  int64_t contentLength = 0;   // -1 when unknown (chunked)
  BodySource* body = nullptr;  // never null while a handler runs

  // Reads body bytes (see BodySource::Read).
  std::size_t Read(std::span<char> buf, Error* err) { return body->Read(buf, err); }
  // The request target as the client sent it, for logs: path and "?query".
  const std::string& URL() const { return target; }
};

// The answer under construction. Write, SendFile and Flush may suspend the
// request (the loop serves others meanwhile); to the handler they look
// blocking. After the first failure (the client went away, a deadline
// passed) every later call returns the same error without touching the
// socket, so a handler may stop at its convenience.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Header fields to be sent; changes after WriteHeader have no effect.
  virtual Header& header() = 0;
  // Sends the status line and headers (at most once; later calls ignored).
  // The server adds Date, and Content-Length or chunking, itself.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending the headers with status 200 first if needed.
  // Bytes are buffered and streamed; for HEAD they are counted, not sent.
  // Success: the bytes are the answer's (not necessarily sent yet).
  virtual Error Write(std::string_view data) = 0;
  // Writes count bytes of the open file descriptor fd starting at offset
  // as body bytes, without copying them through user space when possible.
  // The default reads and writes through a buffer. Errors: the file's
  // ("read: ...", "unexpected EOF" when it is shorter than count) or the
  // socket's.
  virtual Error SendFile(int fd, int64_t offset, int64_t count);
  // Hands what is buffered to the client now. Errors: the socket's.
  virtual Error Flush() = 0;
  // Whether the status line has been decided (WriteHeader or Write called).
  virtual bool WroteHeader() const = 0;
};

// Serves one request. Synchronous code, called on the request's own
// coroutine; it may run for long if it paces itself (platform/base/
// cooperate.h). An exception it lets out is contained: the server logs
// "http: panic serving ..." and closes the connection.
using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace http
