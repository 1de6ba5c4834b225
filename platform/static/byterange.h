// Byte ranges of a Range header (RFC 7233) resolved against a content size.
//
// Pure functions over strings and numbers; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// One satisfiable range: `length` bytes from `start`, both inside the content.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

enum class RangeStatus {
  kOk,         // `ranges` holds at least one satisfiable range
  kMalformed,  // the header does not follow the bytes-range syntax
  kNoOverlap,  // well formed, but every range begins at or after the end
};

struct RangeSet {
  RangeStatus status = RangeStatus::kMalformed;
  std::vector<ByteRange> ranges;  // in request order, clipped to the size
};

// Resolves "bytes=a-b, c-, -n" against a content of `size` bytes. Ranges
// that begin at or after the end are dropped; an end past the content is
// clipped; a suffix longer than the content means the whole content.
RangeSet ParseRange(std::string_view header, int64_t size);

// "bytes 0-9/230".
std::string ContentRangeValue(const ByteRange& r, int64_t size);

}  // namespace http
