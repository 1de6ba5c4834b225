// The deadlines where a client could hold a connection at will, shortened
// here: an unfinished header, a body or an answer that stops moving, a
// lingering close; a connection waiting idle is held to none of these (its
// own limit is tested in limits_test.cpp).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "raw_client.h"
#include "test_server.h"

namespace servertest {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 300ms;
// What every test waits at most for the server to act on a deadline; far
// beyond the deadlines, so only a missing deadline reaches it.
constexpr auto kGiveUp = 20 * kLimit;

http::Timeouts shortTimeouts() {
  http::Timeouts t;
  t.handshake = kLimit;
  t.header = kLimit;
  t.progress = kLimit;
  t.linger = kLimit;
  return t;
}

int plainPort() {
  static int port = StartServer(TestHandler(), 1, nullptr, shortTimeouts());
  return port;
}

int tlsPort() {
  static int port = StartServer(TestHandler(), 1, TestTls(), shortTimeouts());
  return port;
}

std::string limitText() {
  return std::to_string(kLimit.count()) + "ms";
}

TEST(Deadline, UnfinishedHeaderClosesTheConnectionWithOneLine) {
  int port = plainPort();
  StderrCapture log;
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent one after another, kLimit / 3 apart
  };
  const Case cases[] = {
      {"stops inside", {"GET /hello HTTP/1.1\r\nHo"}},
      // Each piece comes in time, the whole header does not: the deadline
      // is not renewed by progress.
      {"trickles", std::vector<std::string>(40, "X")},
      {"after a whole request", {"GET /hello HTTP/1.1\r\nHost: t\r\n\r\nGET /hel"}},
  };
  size_t lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ConnectTo(port);
    bool ended = false;
    std::string got;
    std::size_t sent = 0;
    for (const std::string& p : c.pieces) {
      SendAll(fd, p);
      ++sent;
      if ((ended = EndsWithin(fd, kLimit / 3, &got))) break;
    }
    // The trickle is cut long before its end.
    if (c.pieces.size() > 1) EXPECT_LT(sent, c.pieces.size());
    if (!ended) ended = EndsWithin(fd, kGiveUp, &got);
    EXPECT_TRUE(ended);
    close(fd);
    EXPECT_EQ(got.find("400"), std::string::npos) << "closed, not answered: " << got;
    std::vector<std::string> l = log.WaitLines(++lines);
    ASSERT_EQ(l.size(), lines);
    EXPECT_TRUE(std::regex_match(
        l.back(), std::regex("http: closing connection from 127\\.0\\.0\\.1:\\d+: the request "
                             "header did not come whole within " +
                             limitText())))
        << l.back();
  }
}

TEST(Deadline, WaitingIdleIsHeldToNoneOfThese) {
  int port = plainPort();
  StderrCapture log;
  RawConn fresh(port);  // connected, nothing sent yet
  RawConn used(port);
  used.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(used.Read().body, "hello\n");
  std::this_thread::sleep_for(4 * kLimit);
  for (RawConn* c : {&fresh, &used}) {
    c->Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(c->Read().body, "hello\n");
  }
  EXPECT_TRUE(log.Lines().empty());
}

TEST(Deadline, BodyThatStopsClosesAndBodyThatMovesIsRead) {
  int port = plainPort();
  StderrCapture log;
  // Stops after ten of a hundred bytes.
  int fd = ConnectTo(port);
  SendAll(fd, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789");
  std::string got;
  EXPECT_TRUE(EndsWithin(fd, kGiveUp, &got));
  close(fd);
  EXPECT_EQ(got, "");  // the handler's answer could not be trusted to frame
  std::vector<std::string> l = log.WaitLines(1);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(l[0], std::regex("http: closing connection from 127\\.0\\.0\\.1:\\d+: no "
                                        "byte of the request body came for " +
                                        limitText())))
      << l[0];

  // A byte every third of the limit, for three limits and more: it moves.
  RawConn slow(port);
  slow.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (int i = 0; i < 12; ++i) {
    slow.Send("1\r\n" + std::string(1, char('a' + i)) + "\r\n");
    std::this_thread::sleep_for(kLimit / 3);
  }
  slow.Send("0\r\n\r\n");
  EXPECT_EQ(slow.Read().body, "12:abcdefghijkl");
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(Deadline, AnswerNobodyTakesClosesTheConnection) {
  int port = plainPort();
  StderrCapture log;
  // An answer far larger than what the sockets between can hold.
  int fd = ConnectTo(port, 4096);
  SendAll(fd, "GET /big?n=50000000&w=65536 HTTP/1.1\r\nHost: t\r\n\r\n");
  std::vector<std::string> l = log.WaitLines(1);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(l[0], std::regex("http: closing connection from 127\\.0\\.0\\.1:\\d+: the "
                                        "client took no byte of the answer for " +
                                        limitText())))
      << l[0];
  // What was sent before is still there to read; then the end.
  std::string got;
  EXPECT_TRUE(EndsWithin(fd, kGiveUp, &got));
  EXPECT_LT(got.size(), 50000000u);
  close(fd);
}

TEST(Deadline, LingeringCloseEndsEvenIfTheClientNeverCloses) {
  int port = plainPort();
  int fd = ConnectTo(port);
  SendAll(fd, "NOT HTTP AT ALL\r\n\r\n");
  std::string got;
  EXPECT_TRUE(EndsWithin(fd, kGiveUp, &got));  // the answer, then the server's half-close
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
  // The client neither closes nor stops sending; while the server lingers
  // it takes the bytes, once it closed they are refused (a reset).
  bool refused = false;
  auto end = std::chrono::steady_clock::now() + kGiveUp;
  while (!refused && std::chrono::steady_clock::now() < end) {
    refused = send(fd, "more", 4, MSG_NOSIGNAL) < 0;
    std::this_thread::sleep_for(kLimit / 10);
    char b[16];
    if (recv(fd, b, sizeof b, MSG_DONTWAIT) < 0 && errno == ECONNRESET) refused = true;
  }
  EXPECT_TRUE(refused);
  close(fd);
}

// A TLS connection wakes for records that carry no request (a key update)
// and parks again rather than wait for a header: the header deadline does
// not close it.
TEST(Deadline, RecordsWithoutARequestDoNotStartTheHeaderDeadline) {
  int port = tlsPort();
  StderrCapture log;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  int fd = ConnectTo(port);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  ASSERT_EQ(SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED), 1);
  ASSERT_EQ(SSL_do_handshake(ssl), 1);
  std::this_thread::sleep_for(4 * kLimit);
  std::string req = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_GT(SSL_write(ssl, req.data(), int(req.size())), 0);
  std::string got;
  char b[4096];
  while (got.find("hello\n") == std::string::npos) {
    int n = SSL_read(ssl, b, sizeof b);
    if (n <= 0) break;
    got.append(b, std::size_t(n));
  }
  EXPECT_NE(got.find("\r\n\r\nhello\n"), std::string::npos) << got;
  EXPECT_TRUE(log.Lines().empty());
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
}

TEST(Deadline, UnfinishedHeaderOverTlsClosesTheConnection) {
  int port = tlsPort();
  StderrCapture log;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  int fd = ConnectTo(port);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  std::string part = "GET /hello HTTP/1.1\r\nHo";
  ASSERT_GT(SSL_write(ssl, part.data(), int(part.size())), 0);
  // Nothing but the end comes back.
  pollfd p{fd, POLLIN, 0};
  ASSERT_GT(poll(&p, 1, int(std::chrono::milliseconds(kGiveUp).count())), 0);
  char b[256];
  EXPECT_LE(SSL_read(ssl, b, sizeof b), 0);
  std::vector<std::string> l = log.WaitLines(1);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      l[0], std::regex("http: closing connection from 127\\.0\\.0\\.1:\\d+: the request "
                       "header did not come whole within " +
                       limitText())))
      << l[0];
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
}

}  // namespace
}  // namespace servertest
