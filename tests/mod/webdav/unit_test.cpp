// Tables for the small pieces: entity tags, href escaping, status lines.
#include <gtest/gtest.h>

#include <limits>

#include "mod/webdav/etag.h"
#include "mod/webdav/hrefescape.h"
#include "mod/webdav/status.h"
#include "platform/http/urlpath.h"
#include "tests/mod/webdav/harness.h"

namespace {

using webdav_test::kNewYear;

// The tag is the time in nanoseconds and then the size, both in hex without a separator or
// padding: -255 and 16 give -ff and 10. The smallest int64 is included because its magnitude does
// not fit in an int64, so plain negation would overflow.
TEST(ETag, Table) {
  using platform::Time;
  struct Case {
    Time mtime;
    int64_t size;
    const char* want;
  } cases[] = {
      {kNewYear, 10, "\"17a6101701650000a\""},
      {kNewYear, 0, "\"17a61017016500000\""},
      {Time{}, 0, "\"00\""},
      {Time{std::chrono::nanoseconds{-255}}, 16, "\"-ff10\""},
      {Time{std::chrono::nanoseconds{std::numeric_limits<int64_t>::min()}}, 1,
       "\"-80000000000000001\""},
  };
  for (const Case& c : cases) EXPECT_EQ(webdav::ETag(c.mtime, c.size), c.want) << c.want;
}

// The path column is percent-escaped; the text column is made ready for XML as well. They differ
// just at the ampersand, which is legal in a path, while angle brackets and quotes are already
// percent-escaped. Bytes are escaped one by one, valid UTF-8 or not.
TEST(HrefEscape, Table) {
  struct Case {
    const char* in;
    const char* path;
    const char* text;
  } cases[] = {
      {"/disk/test/a.txt", "/disk/test/a.txt", "/disk/test/a.txt"},
      {"/a b&c.txt", "/a%20b&c.txt", "/a%20b&amp;c.txt"},
      {"/-._~$&+,/:;=@", "/-._~$&+,/:;=@", "/-._~$&amp;+,/:;=@"},
      {"/q?x#y%z", "/q%3Fx%23y%25z", "/q%3Fx%23y%25z"},
      {"/<\"'>!*()[]", "/%3C%22%27%3E%21%2A%28%29%5B%5D", "/%3C%22%27%3E%21%2A%28%29%5B%5D"},
      {"/caf\xc3\xa9/\xe9", "/caf%C3%A9/%E9", "/caf%C3%A9/%E9"},
      {"/\t\n\x7f", "/%09%0A%7F", "/%09%0A%7F"},
      // Escapes first and last, and one after another.
      {" a%", "%20a%25", "%20a%25"},
      {"%%/", "%25%25/", "%25%25/"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::EscapePath(c.in), c.path) << c.in;
    EXPECT_EQ(webdav::HrefText(c.in), c.text) << c.in;
  }
}

TEST(StatusText, EndpointTableThenStandardPhrase) {
  EXPECT_EQ(webdav::StatusText(207), "Multi-Status");
  EXPECT_EQ(webdav::StatusText(422), "Unprocessable Entity");
  EXPECT_EQ(webdav::StatusLine(404), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(webdav::StatusLine(424), "HTTP/1.1 424 Failed Dependency");
  // Outside the endpoint's table: the HTTP layer's reason phrase.
  EXPECT_EQ(webdav::StatusText(304), http::StatusText(304));
  // The comparison above would also hold if both sides were empty.
  EXPECT_FALSE(webdav::StatusText(304).empty());
}

}  // namespace
