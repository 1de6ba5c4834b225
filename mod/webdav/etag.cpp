#include "mod/webdav/etag.h"

#include <array>
#include <bit>

namespace webdav {

namespace {

// The hex digits of every byte value, two by two.
constexpr std::array<char, 512> kHexPairs = [] {
  std::array<char, 512> t{};
  constexpr char digits[] = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    t[2 * b] = digits[b >> 4];
    t[2 * b + 1] = digits[b & 0xf];
  }
  return t;
}();

// Writes v in hex at w; returns the end.
char* putHex(char* w, int64_t v) {
  // The magnitude as unsigned, so the most negative value has one too.
  uint64_t mag = uint64_t(v);
  if (v < 0) {
    *w++ = '-';
    mag = ~mag + 1;
  }
  const int n = mag == 0 ? 1 : (67 - std::countl_zero(mag)) / 4;
  char* p = w + n;
  for (; mag >= 0x10; mag >>= 8) {
    p -= 2;
    p[0] = kHexPairs[2 * (mag & 0xff)];
    p[1] = kHexPairs[2 * (mag & 0xff) + 1];
  }
  if (p != w) *--p = kHexPairs[2 * mag + 1];
  return w + n;
}

}  // namespace

std::string ETag(platform::Time modTime, int64_t size) {
  std::string tag;
  AppendETag(tag, modTime, size);
  return tag;
}

void AppendETag(std::string& out, platform::Time modTime, int64_t size) {
  // Both quotes, two signs and sixteen digits each.
  char tag[36];
  char* w = tag;
  *w++ = '"';
  w = putHex(w, platform::UnixNanos(modTime));
  w = putHex(w, size);
  *w++ = '"';
  out.append(tag, std::size_t(w - tag));
}

}  // namespace webdav
