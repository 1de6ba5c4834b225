/*
 * Checks HTTP dates in both directions: one fixed text form is written, and three layouts are
 * read. Expected instants are built from calendar fields by At, apart from the formatter, so the
 * two sides do not share an error.
 */
#include "platform/http/httpdate.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono;

// Takes the fields as UTC; sys_days counts days from 1970-01-01 and the time of day is added on
// top.
platform::Time At(int y, unsigned mon, unsigned d, int h, int m, int s) {
  return platform::Time{sys_days{year{y} / mon / d} + hours{h} + minutes{m} + seconds{s}};
}

TEST(FormatHTTPDate, Table) {
  const struct {
    platform::Time t;
    const char* want;
  } cases[] = {
      {At(2024, 1, 2, 3, 4, 5), "Tue, 02 Jan 2024 03:04:05 GMT"},
      {At(1994, 11, 6, 8, 49, 37), "Sun, 06 Nov 1994 08:49:37 GMT"},
      {platform::kNoTime, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {At(2000, 2, 29, 23, 59, 59) + milliseconds{999}, "Tue, 29 Feb 2000 23:59:59 GMT"},
      {At(1969, 12, 31, 23, 59, 59) + milliseconds{500}, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {At(2262, 4, 11, 0, 0, 0), "Fri, 11 Apr 2262 00:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::FormatHTTPDate(c.t), c.want);
}

TEST(ParseHTTPDate, AcceptedForms) {
  // All four texts name this one instant; the two-digit year 94 means 1994, while 04 further down
  // means 2004.
  const platform::Time want = At(1994, 11, 6, 8, 49, 37);
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", "Sun Nov 06 08:49:37 1994"}) {
    const auto got = http::ParseHTTPDate(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
  EXPECT_EQ(http::ParseHTTPDate("Thursday, 01-Jan-04 00:00:00 GMT"), At(2004, 1, 1, 0, 0, 0));
  EXPECT_EQ(http::ParseHTTPDate("Sat Dec 31 23:59:59 2016"), At(2016, 12, 31, 23, 59, 59));
  // What Format writes, Parse reads back.
  const platform::Time t = At(2031, 7, 19, 13, 7, 1);
  // The round trip is exact because t has no fraction of a second.
  EXPECT_EQ(http::ParseHTTPDate(http::FormatHTTPDate(t)), t);
}

// Most rows change one detail of an accepted form, so a reader that became more lenient would fail
// at the row naming that detail.
TEST(ParseHTTPDate, RejectsMalformed) {
  for (const char* text : {
           "",
           "Sun, 06 Nov 1994 08:49:37 UTC",   // zone must be GMT
           "Sun, 06 Nov 1994 08:49:37 GMT ",  // trailing space
           "Sun, 6 Nov 1994 08:49:37 GMT",    // day needs two digits
           "Sun, 06 nov 1994 08:49:37 GMT",   // month name case
           "Xyz, 06 Nov 1994 08:49:37 GMT",
           "Sun, 31 Feb 1994 08:49:37 GMT",  // no such day
           "Sun, 06 Nov 1994 24:00:00 GMT",
           "Sun, 06 Nov 1994 08:60:00 GMT",
           "Sun, 06 Nov 1994 08:49:3x GMT",
           "Sun, 06 Nov 1994 08-49-37 GMT",
           "Sun, 00 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 94 08:49:37 GMT",
           "Sun, 06-Nov-94 08:49:37 GMT",  // short day name in the long form
           "Sunday, 06-Nov-1994 08:49:37 GMT",
           "Sun Nov  6 08:49:37 94",
           "Sun Nov 6 08:49:37 1994",
           "1994-11-06T08:49:37Z",
       })
    EXPECT_FALSE(http::ParseHTTPDate(text).has_value()) << text;
}

}  // namespace
