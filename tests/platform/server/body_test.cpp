// Request bodies, interim answers, malformed requests and failing handlers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "raw_client.h"
#include "test_server.h"

namespace servertest {
namespace {

// Each field passed in must bring its own line ending, since only the blank line after the fields
// is added here. No framing is added either, so the caller's fields must match the body.
std::string post(std::string_view target, std::string_view fields, std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(fields) + "\r\n" +
         std::string(body);
}

TEST(Body, ChunkedAndLengthBodiesStreamToTheHandler) {
  std::string big = BigBody(300000);  // far more than any buffer on the way
  std::string chunked;
  // 300000 bytes make 42 chunks of 7000 and a last one of 6000, where substr stops at the end of
  // the text.
  for (std::size_t i = 0; i < big.size(); i += 7000) {
    std::string part = big.substr(i, 7000);
    char size[16];
    // Chunk sizes are written in hexadecimal without a prefix: 7000 becomes 1b58 and the last 6000
    // becomes 1770.
    std::snprintf(size, sizeof size, "%zx", part.size());
    chunked += std::string(size) + "\r\n" + part + "\r\n";
  }
  // A chunk of size zero and an empty line, with no trailer fields between, end the body.
  chunked += "0\r\n\r\n";
  RawConn c(TestPort());
  c.Send(post("/echo", "Transfer-Encoding: chunked\r\n", chunked));
  EXPECT_EQ(c.Read().body, "300000:" + big);
  // Sent on the same connection, so this also shows that the chunked body was consumed to its very
  // end.
  c.Send(post("/echo", "Content-Length: 300000\r\n", big));
  EXPECT_EQ(c.Read().body, "300000:" + big);
}

TEST(Body, UnreadBodyIsDrainedSoTheConnectionStaysInStep) {
  RawConn c(TestPort());
  c.Send(post("/ignore", "Content-Length: 10000\r\n", BigBody(10000)));
  Answer a = c.Read();
  EXPECT_EQ(a.body, "ignored\n");
  // No Connection field means that the server intends to keep the connection after passing over
  // the 10000 unread bytes.
  EXPECT_FALSE(a.Has("Connection"));
  c.Send(post("/ignore", "Transfer-Encoding: chunked\r\n", "5\r\nabcde\r\n0\r\n\r\n"));
  EXPECT_EQ(c.Read().body, "ignored\n");
  // Had any byte of the two unread bodies been left behind, it would be taken for the start of
  // this request.
  c.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.Read().body, "hello\n");
}

TEST(Body, TooLargeUnreadBodyClosesTheConnection) {
  RawConn c(TestPort());
  // Only the head is sent, so the answer must come without waiting for the ten million bytes it
  // announces.
  c.Send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n");
  Answer a = c.Read();
  EXPECT_EQ(a.body, "ignored\n");
  EXPECT_EQ(a.Get("Connection"), "close");
  EXPECT_TRUE(c.ClosedByServer());
}

TEST(Body, ContinueIsSentOnlyWhenTheHandlerReads) {
  // The gate is armed and its future taken before the request goes out, so that the handler finds
  // them ready.
  std::shared_ptr<Gate> gate = ArmGate();
  auto entered = gate->entered.get_future();
  RawConn c(TestPort());
  c.Send("POST /gate HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  entered.wait();
  // The handler runs and has not read: nothing may have been sent.
  EXPECT_FALSE(c.Pending());
  // Lets the handler go on to read the body, which is what should bring out the interim answer.
  gate->release.set_value();
  // The interim answer is exactly 25 bytes, blank line included, so nothing of the final answer is
  // swallowed.
  EXPECT_EQ(c.ReadExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("body");
  EXPECT_EQ(c.Read().body, "gate body");
  // The connection is reusable afterwards.
  c.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.Read().body, "hello\n");
}

TEST(Body, ContinueNeverSentWhenTheHandlerDoesNotRead) {
  RawConn c(TestPort());
  c.Send("POST /ignore HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  Answer a = c.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "ignored\n");
  // The body never came, so the connection cannot be reused.
  EXPECT_EQ(a.Get("Connection"), "close");
  EXPECT_TRUE(c.ClosedByServer());
}

TEST(Body, OtherExpectationFailsWithoutCallingTheHandler) {
  RawConn c(TestPort());
  // The /throw handler ends a connection without any answer, so receiving a complete 417 shows
  // that it was not called.
  c.Send("POST /throw HTTP/1.1\r\nHost: t\r\nExpect: something\r\nContent-Length: 4\r\n\r\n");
  Answer a = c.Read();
  EXPECT_EQ(a.raw,
            "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nDate: <date>\r\nConnection: "
            "close\r\n\r\n");
  EXPECT_TRUE(c.ClosedByServer());
}

TEST(Malformed, RawAnswersThenClose) {
  // These answers carry neither a length nor a date; the closing of the connection marks where the
  // body ends.
  const std::string k400 =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
      "close\r\n\r\n400 Bad Request";
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"header block too large",
       "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1048576 + 4096, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n431 Request Header Fields Too Large"},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", k400},
      {"bad field", "GET / HTTP/1.1\r\nHost: t\r\nNo colon here\r\n\r\n", k400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", k400},
      {"no host in 1.1", "GET /hello HTTP/1.1\r\n\r\n", k400},
      {"two hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", k400},
      {"bad length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1x\r\n\r\n", k400},
      {"unknown version token", "GET /hello HTTPS/1.1\r\nHost: t\r\n\r\n", k400},
      {"version 2.0", "GET /hello HTTP/2.0\r\nHost: t\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n505 HTTP Version Not Supported"},
  };
  for (const Case& k : cases) {
    // Every row ends its connection, so each needs a new one.
    RawConn c(TestPort());
    c.Send(k.request);
    std::string got;
    // Asks for one byte more than expected, so that a surplus byte shows up as a difference. A
    // correct answer leaves the loop through the empty read instead.
    while (got.size() < k.answer.size() + 1) {
      std::string more = c.ReadExactly(1);
      if (more.empty()) break;
      got += more;
    }
    EXPECT_EQ(got, k.answer) << k.name;
  }
}

TEST(Handler, ExceptionIsContainedAndLogged) {
#if defined(__SANITIZE_ADDRESS__)
  // Boost.Context stacks are not announced to AddressSanitizer, which then
  // misreads the unwinding of an exception thrown on one.
  GTEST_SKIP() << "exceptions on coroutine stacks confuse AddressSanitizer";
#endif
  // The standard logger writes to standard error: catch it in a file.
  char name[] = "/tmp/server_test_log_XXXXXX";
  // mkstemp writes the chosen name over the X's, so the array must be writable; the same name is
  // later used to read and unlink the file.
  int logFd = mkstemp(name);
  ASSERT_GE(logFd, 0);
  // Text still buffered must leave before the descriptor changes, or it would land in the captured
  // log.
  fflush(stderr);
  int saved = dup(2);
  // Descriptor 2 belongs to the whole process, so this also catches what the server's threads
  // write.
  dup2(logFd, 2);
  std::string remote;
  {
    RawConn c(TestPort());
    c.Send("GET /info HTTP/1.1\r\nHost: t\r\n\r\n");
    // The address is asked for on the same connection that then throws, because the log line must
    // name that very client.
    Answer info = c.Read();
    std::size_t at = info.body.find("remote=");
    remote = info.body.substr(at + 7, info.body.find('\n', at) - at - 7);
    c.Send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n");
    // No answer at all, just the end of the connection.
    EXPECT_TRUE(c.ClosedByServer());
  }
  dup2(saved, 2);
  close(saved);
  std::ifstream in(name);
  std::stringstream log;
  log << in.rdbuf();
  close(logFd);
  unlink(name);
  std::string text = log.str();
  std::string expected = "http: panic serving " + remote + ": boom\n";
  // The first 20 characters of the log are not compared. The length is asserted first because
  // substr throws when its start lies beyond the text.
  ASSERT_GE(text.size(), 20u + expected.size()) << text;
  EXPECT_EQ(text.substr(20, expected.size()), expected) << text;
  EXPECT_NE(text.find("std::runtime_error", 20 + expected.size()), std::string::npos) << text;

  // The server carries on.
  EXPECT_EQ(RoundTrip(TestPort(), "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n").body, "hello\n");
}

TEST(SendFile, RegionThroughLengthAndChunkedPaths) {
  const std::string& file = FileBytes();
  struct Case {
    long offset, count;
    bool chunked;
  };
  // All rows share one connection, so a region sent too long or too short would also upset the
  // answers after it.
  const Case cases[] = {{0, 100, false}, {5, 2000, false}, {123, 50000, true}, {0, 100000, true}};
  RawConn c(TestPort());
  for (const Case& k : cases) {
    c.Send("GET /file?o=" + std::to_string(k.offset) + "&n=" + std::to_string(k.count) +
           " HTTP/1.1\r\nHost: t\r\n\r\n");
    Answer a = c.Read();
    EXPECT_EQ(a.body, file.substr(std::size_t(k.offset), std::size_t(k.count)))
        << k.offset << "+" << k.count;
    // Checks both directions: the small regions must not be chunked, and the large ones must be.
    EXPECT_EQ(a.Get("Transfer-Encoding") == "chunked", k.chunked) << k.count;
    EXPECT_EQ(a.Get("Content-Type"), "text/plain; charset=utf-8");
    if (!k.chunked) {
      EXPECT_EQ(a.Get("Content-Length"), std::to_string(k.count));
    }
  }
  // The chunked form: the sniffed first bytes, then the region as one chunk.
  c.Send("GET /file?o=0&n=3000 HTTP/1.1\r\nHost: t\r\n\r\n");
  Answer a = c.Read();
  // The 3000 bytes split into 512 (hex 200) and 2488 (hex 9b8). The raw text is compared from just
  // past the blank line, so the chunk boundaries count too.
  EXPECT_EQ(
      a.raw.substr(a.raw.find("\r\n\r\n") + 4),
      "200\r\n" + file.substr(0, 512) + "\r\n9b8\r\n" + file.substr(512, 2488) + "\r\n0\r\n\r\n");
}

// A region of several pieces to a client with a small receive window: the
// server sends in many short sends and waits between them, and the bytes, the
// answer after it on the connection and its end stay whole.
TEST(SendFile, ManyPiecesToASlowReaderThenTheNextAnswer) {
  const std::string& file = FileBytes();
  // The region starts 7 bytes in and stops 13 bytes before the end of the file, so running past
  // either edge would change the bytes.
  const std::size_t offset = 7, count = file.size() - 20;
  int fd = ConnectTo(TestPort(), 4096);
  timeval wait{10, 0};  // a stalled answer fails here rather than hangs
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // Both requests go out together, so the second is already waiting while the first answer is
  // still being sent.
  std::string req = "GET /file?o=" + std::to_string(offset) + "&n=" + std::to_string(count) +
                    " HTTP/1.1\r\nHost: t\r\n\r\nGET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  // The sniffed first bytes, then the rest of the region as one chunk.
  char size[32];
  std::snprintf(size, sizeof size, "%zx", count - 512);
  const std::string body = "200\r\n" + file.substr(offset, 512) + "\r\n" + size + "\r\n" +
                           file.substr(offset + 512, count - 512) + "\r\n0\r\n\r\n";
  const std::string tail = "\r\n\r\nhello\n";
  std::string got;
  char buf[4096];
  // Both conditions are needed: the size keeps an early chance match of the tail from ending the
  // loop, and the tail shows that the second answer has arrived.
  while (got.size() < body.size() || !got.ends_with(tail)) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero is the end of the connection; a negative result includes the receive timeout set above.
    if (n <= 0) break;
    got.append(buf, std::size_t(n));
  }
  close(fd);
  std::size_t at = got.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos);
  at += 4;
  ASSERT_GE(got.size(), at + body.size()) << got.substr(0, at);
  // Compared as a truth value, so a mismatch does not print the whole region.
  EXPECT_TRUE(got.compare(at, body.size(), body) == 0);
  // Whatever follows the first body must begin with the next status line, so one stray or missing
  // byte shows here.
  std::string next = got.substr(at + body.size());
  EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n")) << next;
  EXPECT_TRUE(next.ends_with(tail)) << next;
}

}  // namespace
}  // namespace servertest
