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

void appendHex(std::string& out, int64_t v) {
  // The magnitude as unsigned, so the most negative value has one too.
  uint64_t mag = uint64_t(v);
  if (v < 0) {
    out.push_back('-');
    mag = ~mag + 1;
  }
  const int n = mag == 0 ? 1 : (67 - std::countl_zero(mag)) / 4;
  char digits[16];
  char* p = digits + n;
  for (; mag >= 0x10; mag >>= 8) {
    p -= 2;
    p[0] = kHexPairs[2 * (mag & 0xff)];
    p[1] = kHexPairs[2 * (mag & 0xff) + 1];
  }
  if (p != digits) *--p = kHexPairs[2 * mag + 1];
  out.append(digits, std::size_t(n));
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
