// Message framing the parser alone would let pass: transfer codings,
// folded header lines, lengths beyond what a body can have, chunk lines
// that do not end properly, fields too long to hold. Each refusal is
// answered, then the connection is closed.
#include <gtest/gtest.h>

#include "raw_client.h"
#include "test_server.h"

namespace servertest {
namespace {

const std::string k400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n400 Bad Request";
const std::string k431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
const std::string k501 =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n"
    "501 Not Implemented";

struct Case {
  std::string name;
  std::string request;
  std::string answer;  // the raw refusal, or "" when the request is served
  std::string body;    // the body of the served answer
};

// Sends each request on a connection of its own; a refusal must come
// byte for byte and be followed by the end of the connection, and nothing
// sent after the request may be answered.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(TestPort());
    conn.Send(c.request + "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    if (c.answer.empty()) {
      Answer a = conn.Read();
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, c.body);
      EXPECT_EQ(conn.Read().body, "hello\n");  // the connection stays in step
      continue;
    }
    EXPECT_EQ(conn.ReadExactly(c.answer.size()), c.answer);
    EXPECT_TRUE(conn.ClosedByServer());
  }
}

std::string post(std::string_view fields, std::string_view body,
                 std::string_view target = "/echo") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(fields) + "\r\n" +
         std::string(body);
}

TEST(Framing, TransferCodingsOtherThanOneFinalChunked) {
  const std::string chunkedHello = "5\r\nhello\r\n0\r\n\r\n";
  check({
      {"chunked", post("Transfer-Encoding: chunked\r\n", chunkedHello), "", "5:hello"},
      {"any case, empty elements", post("Transfer-Encoding: , Chunked\r\n", chunkedHello), "",
       "5:hello"},
      // Read as "no body", the chunks would be taken for the next request.
      {"chunked then identity", post("Transfer-Encoding: chunked, identity\r\n", chunkedHello),
       k400, ""},
      {"chunked then gzip", post("Transfer-Encoding: chunked, gzip\r\n", chunkedHello), k400, ""},
      {"chunked twice in a list", post("Transfer-Encoding: chunked, chunked\r\n", chunkedHello),
       k400, ""},
      {"chunked twice in fields",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunkedHello), k400,
       ""},
      {"empty", post("Transfer-Encoding: \r\n", chunkedHello), k400, ""},
      {"unknown", post("Transfer-Encoding: xchunked\r\n", chunkedHello), k501, ""},
      {"gzip before chunked", post("Transfer-Encoding: gzip, chunked\r\n", chunkedHello), k501, ""},
      {"chunked with a parameter", post("Transfer-Encoding: chunked;x=1\r\n", chunkedHello), k501,
       ""},
      {"identity with a length",
       post("Transfer-Encoding: identity\r\nContent-Length: 5\r\n", "hello"), k501, ""},
      {"with a length too",
       post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunkedHello), k400, ""},
  });
}

TEST(Framing, ChunkedBodyOfHttp10ClosesAfterTheAnswer) {
  RawConn conn(TestPort());
  conn.Send(
      "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: "
      "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  Answer a = conn.Read();
  EXPECT_EQ(a.body, "5:hello");
  EXPECT_FALSE(a.Has("Connection"));
  EXPECT_TRUE(conn.ClosedByServer());
}

TEST(Framing, FoldedHeaderLines) {
  check({
      {"space fold", "GET /hello HTTP/1.1\r\nHost: t\r\nX-A: a\r\n b\r\n\r\n", k400, ""},
      {"tab fold", "GET /hello HTTP/1.1\r\nHost: t\r\nX-A: a\r\n\tb\r\n\r\n", k400, ""},
      {"fold of the last field", "GET /hello HTTP/1.1\r\nX-A: a\r\nHost: t\r\n  \r\n\r\n", k400,
       ""},
      {"spaces inside a value", "GET /hello HTTP/1.1\r\nHost: t\r\nX-A: a  b\t c\r\n\r\n", "",
       "hello\n"},
  });
}

TEST(Framing, ContentLengthsBeyondABody) {
  check({
      {"2^63", post("Content-Length: 9223372036854775808\r\n", "abc"), k400, ""},
      {"2^64 - 1", post("Content-Length: 18446744073709551615\r\n", "abc"), k400, ""},
      {"2^64", post("Content-Length: 18446744073709551616\r\n", "abc"), k400, ""},
      {"same twice", post("Content-Length: 3\r\nContent-Length: 3\r\n", "abc"), "", "3:abc"},
      {"two values", post("Content-Length: 3\r\nContent-Length: 4\r\n", "abcd"), k400, ""},
  });
  // The largest length there is passes; a handler that does not read it
  // answers, and the connection closes after.
  RawConn conn(TestPort());
  conn.Send(post("Content-Length: 9223372036854775807\r\n", "abc", "/ignore"));
  Answer a = conn.Read();
  EXPECT_EQ(a.body, "ignored\n");
  EXPECT_EQ(a.Get("Connection"), "close");
}

TEST(Framing, ChunkLinesThatCannotEnd) {
  const std::string te = "Transfer-Encoding: chunked\r\n";
  std::vector<Case> cases;
  // Whether the handler reads the body (/echo) or the server drains it
  // after the handler returned (/ignore), the answer is the server's.
  for (std::string target : {"/echo", "/ignore"}) {
    std::string ok = target == "/echo" ? "11:hello world" : "ignored\n";
    cases.push_back(
        {target + " proper", post(te, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", target), "", ok});
    cases.push_back({target + " extension",
                     post(te, "5;a=b\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", target), "", ok});
    cases.push_back({target + " trailer",
                     post(te, "5\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n", target), "", ok});
    cases.push_back(
        {target + " bare LF everywhere", post(te, "5\nhello\n0\n\n", target), k400, ""});
    cases.push_back(
        {target + " bare LF at the end", post(te, "5\r\nhello\r\n0\n\n", target), k400, ""});
    cases.push_back(
        {target + " bare LF after data", post(te, "5\r\nhello\n0\r\n\r\n", target), k400, ""});
    cases.push_back({target + " bare LF in a trailer",
                     post(te, "5\r\nhello\r\n0\r\nX-T: 1\n\r\n", target), k400, ""});
    cases.push_back({target + " CR alone", post(te, "5\rhello\r\n0\r\n\r\n", target), k400, ""});
    cases.push_back({target + " size too large",
                     post(te, "ffffffffffffffffff\r\nhello\r\n0\r\n\r\n", target), k400, ""});
    cases.push_back(
        {target + " line without end",
         post(te, "5;" + std::string(70 * 1024, 'e') + "\r\nhello\r\n0\r\n\r\n", target), k400,
         ""});
  }
  check(cases);
}

TEST(Framing, FieldsTooLongToHold) {
#if defined(__SANITIZE_ADDRESS__)
  // The parser refuses an overlong field by throwing inside the request's
  // coroutine, and AddressSanitizer misreads unwinding on those stacks.
  GTEST_SKIP() << "exceptions on coroutine stacks confuse AddressSanitizer";
#endif
  check({
      {"longest value",
       "GET /hello HTTP/1.1\r\nHost: t\r\nX-L: " + std::string(65533, 'v') + "\r\n\r\n", "",
       "hello\n"},
      {"value one longer",
       "GET /hello HTTP/1.1\r\nHost: t\r\nX-L: " + std::string(65534, 'v') + "\r\n\r\n", k431, ""},
      {"name too long",
       "GET /hello HTTP/1.1\r\nHost: t\r\n" + std::string(70000, 'n') + ": v\r\n\r\n", k431, ""},
      {"trailer too long",
       post("Transfer-Encoding: chunked\r\n",
            "5\r\nhello\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n"),
       k400, ""},
  });
}

}  // namespace
}  // namespace servertest
