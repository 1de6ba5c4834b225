// ParseRange on arbitrary headers. The first eight bytes give the content
// size (kept non-negative); the rest is the header. Every range it returns
// is non-empty and inside the content, and "kOk" means at least one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/static/byterange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t raw;
  std::memcpy(&raw, data, 8);
  // Small sizes most of the time, so that ranges meet the end often.
  int64_t contentSize = (raw & 1) ? int64_t(raw >> 1) : int64_t((raw >> 1) % 4096);
  std::string_view header(reinterpret_cast<const char*>(data) + 8, size - 8);
  http::RangeSet set = http::ParseRange(header, contentSize);
  if (set.status == http::RangeStatus::kOk && set.ranges.empty()) std::abort();
  for (const http::ByteRange& r : set.ranges) {
    if (r.start < 0 || r.length <= 0 || r.start >= contentSize || r.length > contentSize - r.start)
      std::abort();
    std::string v = http::ContentRangeValue(r, contentSize);
    std::string want = "bytes " + std::to_string(r.start) + "-" +
                       std::to_string(r.start + r.length - 1) + "/" + std::to_string(contentSize);
    if (v != want) std::abort();
  }
  return 0;
}
