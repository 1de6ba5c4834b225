// The static-content responder: answers a request from one open file, with
// content type, Last-Modified, conditional requests (RFC 7232, against the
// "Etag" header the caller set and the modification time), byte ranges
// (RFC 7233, multipart/byteranges for several) and HEAD without body.
//
// It works over an abstract open file, so the page server and the WebDAV
// endpoint share it; a local file offers its descriptor for sendfile(2).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/http/http.h"

namespace http {

// What the responder reads from.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  // Reads up to buf.size() bytes at the current position; 0 at the end.
  virtual std::size_t Read(std::span<char> buf, Error* err) = 0;
  // whence: SEEK_SET, SEEK_CUR or SEEK_END. Returns the new position.
  virtual int64_t Seek(int64_t offset, int whence, Error* err) = 0;
  // A descriptor whose bytes at any offset are the content's, for the
  // zero-copy path; -1 when there is none.
  virtual int Fd() const { return -1; }
  // The whole content, when the source holds it in memory: sent from there
  // rather than read or spliced.
  virtual bool View(std::string_view* bytes) {
    (void)bytes;
    return false;
  }
  // The size in bytes. The default seeks to the end and back; a source
  // that already knows its size saves the two system calls.
  virtual int64_t Size(Error* err);
  // A sniffed type remembered for exactly this content, if the source
  // can know one; a source that can is told each type sniffed from it.
  virtual bool KnownType(std::string* type) {
    (void)type;
    return false;
  }
  virtual void SniffedType(std::string_view type) { (void)type; }
};

// Serves the content. `name` decides the content type by its extension
// (else the first 512 bytes are sniffed, then the source is sought back);
// `modTime` kNoTime means "unknown"; the size is found by seeking to the
// end. A "Content-Type" or "Etag" the caller set on w.header() is used.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  platform::Time modTime, ContentSource& content);

// The type sniffed from the first up to 512 bytes read from content (its
// position moves by what was read); "" and *err set when the read fails.
std::string SniffContentType(ContentSource& content, Error* err);

}  // namespace http
