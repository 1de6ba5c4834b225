// The server's transport rules, over loopback, compared byte for byte.
#include <gtest/gtest.h>

#include <regex>

#include "raw_client.h"
#include "test_server.h"

namespace servertest {
namespace {

// extra holds whole field lines, each with its own "\r\n"; the last "\r\n" added here is the empty
// line that ends the head.
std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

TEST(Transport, SmallAnswerHasLengthDateAndSniffedType) {
  Answer a = RoundTrip(TestPort(), get("/hello"));
  EXPECT_EQ(a.raw,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 6\r\n"
            "Date: <date>\r\n\r\nhello\n");
  // raw has the date replaced by a marker, so the real value is checked here on its own.
  EXPECT_TRUE(std::regex_match(
      a.Get("Date"),
      std::regex("[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT")))
      << a.Get("Date");
  EXPECT_FALSE(a.Has("Server"));
}

TEST(Transport, StatusOnlyAnswers) {
  struct Case {
    std::string target;
    std::string raw;
  };
  // 204 and 304 never carry a body and so get no Content-Length, while other empty answers say 0.
  // 599 has no standard reason phrase, yet the space after the code stays because the status line
  // requires it.
  const Case cases[] = {
      {"/nothing", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n"},
      {"/status?c=404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n"},
      {"/status?c=204", "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n"},
      {"/status?c=304", "HTTP/1.1 304 Not Modified\r\nDate: <date>\r\n\r\n"},
      {"/status?c=599", "HTTP/1.1 599 \r\nContent-Length: 0\r\nDate: <date>\r\n\r\n"},
  };
  // One connection for all cases: a stray body byte after 204 or 304 would spoil the next answer.
  RawConn c(TestPort());
  for (const Case& k : cases) {
    c.Send(get(k.target));
    EXPECT_EQ(c.Read().raw, k.raw) << k.target;
  }
}

TEST(Transport, HeaderNamesCanonicalAndValuesCannotSplit) {
  Answer a = RoundTrip(TestPort(), get("/fields"));
  // Names get a capital at the start and after each hyphen and small letters elsewhere, so ETag
  // becomes Etag. CR and LF in the value turn into one space each, hence two, and the name with a
  // line break is missing altogether.
  EXPECT_EQ(a.raw,
            "HTTP/1.1 200 OK\r\nX-Lower-Case: 1\r\nEtag: \"e\"\r\nDav: 1, 2\r\nX-Split: a  "
            "Injected: yes\r\n"
            "Content-Length: 0\r\nDate: <date>\r\n\r\n");
}

TEST(Transport, LengthUnder2048ChunkedFrom2048) {
  RawConn c(TestPort());
  c.Send(get("/big?n=2047"));
  Answer small = c.Read();
  // 2047 bytes still fit under the limit when the handler returns, so the length is known before
  // the header leaves.
  EXPECT_EQ(small.Get("Content-Length"), "2047");
  EXPECT_FALSE(small.Has("Transfer-Encoding"));
  EXPECT_EQ(small.body, BigBody(2047));

  // Writes of 1000 bytes are framed as the buffer fills: 2048, 2048, the rest.
  c.Send(get("/big?n=5000&w=1000"));
  Answer big = c.Read();
  std::string body = BigBody(5000);
  // Chunk sizes are hexadecimal: 800 is 2048 and 388 is 904, the rest of 5000 after two full
  // chunks. The chunk edges do not follow the handler's 1000-byte writes.
  EXPECT_EQ(
      big.raw,
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n"
      "Date: <date>\r\n\r\n800\r\n" +
          body.substr(0, 2048) + "\r\n800\r\n" + body.substr(2048, 2048) + "\r\n388\r\n" +
          body.substr(4096) + "\r\n0\r\n\r\n");

  // One large write goes out as one chunk; exactly 2048 bytes is not "under".
  c.Send(get("/big?n=2048"));
  Answer edge = c.Read();
  EXPECT_EQ(edge.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(edge.body, BigBody(2048));
}

// A body of declared length, in one write or in several whose last one is
// large: the same bytes whichever write completes it, and the connection
// goes on.
TEST(Transport, DeclaredLengthBodiesInAnyWrites) {
  RawConn c(TestPort());
  // The last write varies: the whole body, 1000 bytes like the others, 3000, a small rest of 100,
  // a large rest of 6000, and ten tiny writes that stay far below the buffer size.
  for (const char* query : {"n=4096", "n=5000&w=1000", "n=9000&w=3000", "n=3000&w=2900",
                            "n=20000&w=7000", "n=100&w=10"}) {
    c.Send(get("/big?cl=1&" + std::string(query)));
    Answer a = c.Read();
    // Skips "n=", and stoul stops at '&', so "n=5000&w=1000" gives 5000. This needs n to come
    // first in each query.
    const std::size_t n = std::size_t(std::stoul(std::string(query).substr(2)));
    EXPECT_EQ(a.raw, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) +
                         "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n\r\n" +
                         BigBody(n))
        << query;
  }
}

TEST(Transport, SingleLargeWriteIsOneChunk) {
  Answer a = RoundTrip(TestPort(), get("/big?n=3000"));
  // bb8 is 3000 in hexadecimal: a single write above 2048 bytes is not cut at the buffer size.
  EXPECT_EQ(a.raw.substr(a.raw.find("\r\n\r\n") + 4), "bb8\r\n" + BigBody(3000) + "\r\n0\r\n\r\n");
}

TEST(Transport, Http10BigBodyEndsWithClose) {
  RawConn c(TestPort());
  c.Send("GET /big?n=3000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  Answer a = c.Read();
  // HTTP/1.0 knows no chunked coding, so a body of unknown length can only end with the
  // connection. That overrides the keep-alive asked for, and the answer has no Connection field.
  EXPECT_EQ(a.raw,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n\r\n" +
                BigBody(3000));
  EXPECT_TRUE(c.ClosedByServer());
}

TEST(Transport, Http10KeepAliveOnlyWhenAsked) {
  RawConn c(TestPort());
  c.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  Answer a = c.Read();
  // The body is short enough to get a length, so the connection can stay open here, unlike after
  // the 3000-byte answer above.
  EXPECT_EQ(a.Get("Connection"), "keep-alive");
  EXPECT_EQ(a.body, "hello\n");
  c.Send("GET /hello HTTP/1.0\r\n\r\n");
  Answer b = c.Read();
  EXPECT_FALSE(b.Has("Connection"));
  EXPECT_EQ(b.body, "hello\n");
  EXPECT_TRUE(c.ClosedByServer());
}

TEST(Transport, KeepAliveAndPipelining) {
  RawConn c(TestPort());
  for (int i = 0; i < 3; ++i) {
    c.Send(get("/hello"));
    EXPECT_EQ(c.Read().body, "hello\n") << i;
  }
  // Three requests in one write, answered in order on the same connection.
  c.Send(get("/hello") + get("/big?n=3000") +
         "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nxyz");
  EXPECT_EQ(c.Read().body, "hello\n");
  EXPECT_EQ(c.Read().body, BigBody(3000));
  EXPECT_EQ(c.Read().body, "3:xyz");
  c.Send(get("/hello", "Connection: close\r\n"));
  Answer last = c.Read();
  EXPECT_EQ(last.Get("Connection"), "close");
  EXPECT_TRUE(c.ClosedByServer());
}

TEST(Transport, HeadSendsNoBody) {
  RawConn c(TestPort());
  c.Send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  // Read(true) is needed because the header announces 6 bytes that never follow; a plain Read
  // would wait for them.
  EXPECT_EQ(c.Read(true).raw,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
            "6\r\nDate: <date>\r\n\r\n");
  c.Send("HEAD /big?n=5000 HTTP/1.1\r\nHost: t\r\n\r\n");
  // 5000 bytes outgrow the buffer, so the header leaves before the length is known, and with no
  // body to frame it names neither a length nor a transfer coding.
  EXPECT_EQ(c.Read(true).raw,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n\r\n");
  // The connection is still in step: nothing of either body was sent.
  c.Send(get("/hello"));
  EXPECT_EQ(c.Read().body, "hello\n");
}

TEST(Transport, SniffedTypesAndFlush) {
  Answer html = RoundTrip(TestPort(), get("/html"));
  EXPECT_EQ(html.Get("Content-Type"), "text/html; charset=utf-8");
  // Flush sends the headers before the length is known: chunked.
  Answer flushed = RoundTrip(TestPort(), get("/flush"));
  // One chunk for what was written before Flush and one for the rest when the handler returns,
  // although both together are far below 2048 bytes.
  EXPECT_EQ(flushed.raw.substr(flushed.raw.find("\r\n\r\n") + 4),
            "3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n");
}

// Field values without the spaces and tabs around them; a trailer is not
// among the fields.
TEST(Transport, RequestAsTheHandlerSeesIt) {
  Answer a = RoundTrip(TestPort(), "GET /info/a%20b/%2F HTTP/1.1\r\nHost: t\r\n\r\n");
  // rawPath keeps the escapes; in path %20 becomes a space and %2F a slash, which gives the double
  // slash at the end. hasQuery=0 tells a target without '?' from one with an empty query.
  EXPECT_NE(a.body.find("\nrawPath=/info/a%20b/%2F\npath=/info/a b//\nquery=\nhasQuery=0\n"),
            std::string::npos)
      << a.body;
  // An empty chunked body: the 0 chunk comes first, then the trailer. With no declared length the
  // handler sees -1.
  Answer b = RoundTrip(TestPort(),
                       "PUT /info?x=1&y HTTP/1.1\r\nHost: example:8\r\nX-One: 1\r\n"
                       "x-two: \t 2 \t\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "0\r\nX-Trailer: late\r\n\r\n");
  // The client's port differs on each run, so it is replaced before the exact comparison.
  std::string body =
      std::regex_replace(b.body, std::regex("remote=127\\.0\\.0\\.1:\\d+"), "remote=127.0.0.1:P");
  EXPECT_EQ(body,
            "method=PUT\ntarget=/info?x=1&y\nrawPath=/info\npath=/"
            "info\nquery=x=1&y\nhasQuery=1\nproto=1\n"
            "host=example:8\nremote=127.0.0.1:P\nlength=-1\nfield Host=example:8\nfield "
            "X-One=1\nfield x-two=2\n"
            "field Transfer-Encoding=chunked\n");
}

TEST(Transport, RemoteAddressOfIpv6Client) {
  RawConn probe("::1", TestPort());
  if (!probe.ok()) GTEST_SKIP() << "no IPv6 loopback";
  // HTTP/1.0 allows a request without Host, so the handler sees an empty host, checked below by
  // "host=" being followed directly by the next line.
  probe.Send("GET /info HTTP/1.0\r\n\r\n");
  Answer a = probe.Read();
  // The brackets keep the colons of the address apart from the one before the port.
  EXPECT_TRUE(std::regex_search(a.body, std::regex("\nremote=\\[::1\\]:\\d+\n"))) << a.body;
  EXPECT_TRUE(std::regex_search(a.body, std::regex("\nhost=\nremote="))) << a.body;
}

TEST(Transport, DecodedPathAndAbsoluteTarget) {
  Answer a = RoundTrip(TestPort(), "GET http://other:9/info?q HTTP/1.1\r\nHost: t\r\n\r\n");
  // Only target keeps the scheme and authority; the path and query are cut from what follows them.
  EXPECT_NE(a.body.find("target=http://other:9/info?q\nrawPath=/info\npath=/info\nquery=q\n"),
            std::string::npos)
      << a.body;
  // The authority in an absolute target wins over the Host field, which says "t" here.
  EXPECT_NE(a.body.find("host=other:9\n"), std::string::npos);
}

}  // namespace
}  // namespace servertest
