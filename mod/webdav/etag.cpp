#include "mod/webdav/etag.h"

namespace webdav {

namespace {

void appendHex(std::string& out, int64_t v) {
  // The magnitude as unsigned, so the most negative value has one too.
  uint64_t mag = uint64_t(v);
  if (v < 0) {
    out.push_back('-');
    mag = ~mag + 1;
  }
  char digits[16];
  int n = 16;
  do {
    digits[--n] = "0123456789abcdef"[mag & 0xf];
    mag >>= 4;
  } while (mag != 0);
  out.append(digits + n, std::size_t(16 - n));
}

}  // namespace

std::string ETag(platform::Time modTime, int64_t size) {
  std::string tag;
  AppendETag(tag, modTime, size);
  return tag;
}

void AppendETag(std::string& out, platform::Time modTime, int64_t size) {
  out.push_back('"');
  appendHex(out, platform::UnixNanos(modTime));
  appendHex(out, size);
  out.push_back('"');
}

}  // namespace webdav
