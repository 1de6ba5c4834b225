/*
 * Checks how a Range header is resolved against a content size and how a resolved range is written
 * as a Content-Range value. A table drives the parser, each row naming the status and ranges
 * expected for one header and size. The writer is then checked on ranges of the same form,
 * including offsets above 32 bits.
 */
#include "platform/static/byterange.h"

#include <gtest/gtest.h>

namespace http {
namespace {

// A range is a start and a length, not a first and last byte: at size 230, "bytes=200-999" is
// clipped to {200, 30}. Rows with a status other than kOk expect no ranges.
struct RangeCase {
  std::string_view header;
  int64_t size;
  RangeStatus status;
  std::vector<ByteRange> ranges;
};

// One bad part makes the whole header malformed, as in "bytes=0-1,junk", while a well-formed part
// past the end is just dropped.
TEST(ParseRange, ResolvesAgainstTheSize) {
  const RangeCase cases[] = {
      {"bytes=0-9", 230, RangeStatus::kOk, {{0, 10}}},
      {"bytes=10-", 230, RangeStatus::kOk, {{10, 220}}},
      {"bytes=-10", 230, RangeStatus::kOk, {{220, 10}}},
      {"bytes=-500", 230, RangeStatus::kOk, {{0, 230}}},
      {"bytes=200-999", 230, RangeStatus::kOk, {{200, 30}}},
      {"bytes=229-229", 230, RangeStatus::kOk, {{229, 1}}},
      {"Bytes=0-0", 230, RangeStatus::kOk, {{0, 1}}},
      {"bytes= 0-4 , ,220-", 230, RangeStatus::kOk, {{0, 5}, {220, 10}}},
      // Ranges past the end are dropped; the others stay.
      {"bytes=500-600,0-1", 230, RangeStatus::kOk, {{0, 2}}},
      {"bytes=500-", 230, RangeStatus::kNoOverlap, {}},
      {"bytes=230-", 230, RangeStatus::kNoOverlap, {}},
      {"bytes=-0", 230, RangeStatus::kNoOverlap, {}},
      {"bytes=0-", 0, RangeStatus::kNoOverlap, {}},
      {"bytes=-5", 0, RangeStatus::kNoOverlap, {}},
      // Offsets beyond 32 bits.
      {"bytes=5368709110-", 5368709120, RangeStatus::kOk, {{5368709110, 10}}},
      {"bytes=9-1", 230, RangeStatus::kMalformed, {}},
      {"bytes=", 230, RangeStatus::kMalformed, {}},
      {"bytes=,", 230, RangeStatus::kMalformed, {}},
      {"bytes=x-1", 230, RangeStatus::kMalformed, {}},
      {"bytes=1-x", 230, RangeStatus::kMalformed, {}},
      {"bytes=+1-2", 230, RangeStatus::kMalformed, {}},
      {"bytes=5", 230, RangeStatus::kMalformed, {}},
      {"bytes=-", 230, RangeStatus::kMalformed, {}},
      {"bytes=0-1,junk", 230, RangeStatus::kMalformed, {}},
      {"bytes=99999999999999999999-", 230, RangeStatus::kMalformed, {}},
      {"items=0-1", 230, RangeStatus::kMalformed, {}},
      {"0-1", 230, RangeStatus::kMalformed, {}},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.header);
    RangeSet got = ParseRange(c.header, c.size);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.ranges, c.ranges);
  }
}

// The last byte is start + length - 1, so {0, 10} ends at 9.
TEST(ParseRange, ContentRangeNamesFirstAndLastByte) {
  EXPECT_EQ(ContentRangeValue({0, 10}, 230), "bytes 0-9/230");
  EXPECT_EQ(ContentRangeValue({5368709110, 10}, 5368709120),
            "bytes 5368709110-5368709119/5368709120");
}

}  // namespace
}  // namespace http
