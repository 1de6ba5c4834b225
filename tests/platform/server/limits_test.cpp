// How long a connection may wait idle, and what all clients together may
// hold: the idle limit, the cap on open connections, a body's least rate,
// the number of requests whose body is still to come, and the budget of
// unfinished headers. Each is shortened or made small here.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/server/conn.h"
#include "raw_client.h"
#include "test_server.h"

namespace servertest {
namespace {

using namespace std::chrono_literals;

constexpr auto kIdle = 400ms;
// What a test waits at most for the server to act; far beyond the limits,
// so only a missing limit reaches it.
constexpr auto kGiveUp = 8s;
const std::string kGet = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

// Whether nothing (neither a byte nor the end) comes for a while.
bool quietFor(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, int(wait.count())) == 0;
}

// A TLS connection made with OpenSSL, the handshake done.
struct TlsClient {
  explicit TlsClient(int port) : fd(ConnectTo(port)) {
    ctx = SSL_CTX_new(TLS_client_method());
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1;
  }
  ~TlsClient() {
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
  }
  std::string Get() {
    SSL_write(ssl, kGet.data(), int(kGet.size()));
    std::string got;
    char b[4096];
    while (got.find("hello\n") == std::string::npos) {
      int n = SSL_read(ssl, b, sizeof b);
      if (n <= 0) break;
      got.append(b, std::size_t(n));
    }
    return got;
  }
  int fd;
  SSL_CTX* ctx;
  SSL* ssl;
  bool ok;
};

std::size_t rssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

TEST(Limits, IdleConnectionsAreClosedAfterTheIdleLimit) {
  http::Timeouts t;
  t.idle = kIdle;
  const int plain = StartServer(TestHandler(), 1, nullptr, t);
  const int tls = StartServer(TestHandler(), 1, TestTls(), t);
  StderrCapture log;

  // On one loop, one more answered connection than may wait on its
  // coroutine: the first of them is parked, the last waits on its coroutine.
  std::vector<std::unique_ptr<RawConn>> used;
  for (std::size_t i = 0; i <= http::detail::kWarmPerThread; ++i) {
    used.push_back(std::make_unique<RawConn>(plain));
    used.back()->Send(kGet);
    ASSERT_EQ(used.back()->Read().body, "hello\n");
  }
  RawConn fresh(plain);
  TlsClient tlsFresh(tls), tlsUsed(tls), tlsPartial(tls);
  ASSERT_TRUE(tlsFresh.ok && tlsUsed.ok && tlsPartial.ok);
  ASSERT_NE(tlsUsed.Get().find("hello\n"), std::string::npos);
  // The head of an application-data record and a little of its body.
  SendAll(tlsPartial.fd, std::string("\x17\x03\x03\x00\x40"
                                     "abcd",
                                     9));

  // Neither a request that keeps coming nor a header under way is idle.
  RawConn busy(plain);
  busy.Send("GET /hello HTTP/1.1\r\n");
  RawConn asking(plain);
  for (int i = 0; i < 9; ++i) {
    asking.Send(kGet);
    ASSERT_EQ(asking.Read().body, "hello\n") << i;
    std::this_thread::sleep_for(kIdle / 3);
  }

  struct Case {
    const char* name;
    int fd;
  };
  const Case cases[] = {
      {"connected, nothing sent", fresh.fd()},
      {"answered, parked", used.front()->fd()},
      {"answered, waiting on its coroutine", used.back()->fd()},
      {"TLS, after the handshake", tlsFresh.fd},
      {"TLS, answered", tlsUsed.fd},
      {"TLS, part of a record after the handshake", tlsPartial.fd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(EndsWithin(c.fd, kGiveUp));
  }
  EXPECT_TRUE(asking.ok());
  busy.Send("Host: t\r\n\r\n");
  EXPECT_EQ(busy.Read().body, "hello\n");
  // Closing an idle connection is no event worth a line.
  EXPECT_TRUE(log.Lines().empty());
}

TEST(Limits, AtTheCapTheLongestIdleConnectionMakesRoomForANewOne) {
  http::Limits l;
  l.connections = 4;
  const int port = StartServer(TestHandler(), 2, nullptr, {}, l);
  // The oldest connection is busy with a header and is never chosen.
  RawConn busy(port);
  busy.Send("GET /hello HTTP/1.1\r\n");
  // Idle in this order, on both loops (connections are dealt in turn).
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawConn>(port));
    idle.back()->Send(kGet);
    ASSERT_EQ(idle.back()->Read().body, "hello\n");
    std::this_thread::sleep_for(30ms);
  }
  // Each newcomer is served, and the connection idle longest at that
  // moment goes; the newcomer is then idle itself, the newest.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    idle.push_back(std::make_unique<RawConn>(port));
    idle.back()->Send(kGet);
    EXPECT_EQ(idle.back()->Read().body, "hello\n");
    EXPECT_TRUE(EndsWithin(idle[i]->fd(), kGiveUp));
    for (std::size_t j = i + 1; j < idle.size(); ++j)
      EXPECT_TRUE(quietFor(idle[j]->fd(), 100ms)) << j;
    std::this_thread::sleep_for(30ms);
  }
  busy.Send("Host: t\r\n\r\n");
  EXPECT_EQ(busy.Read().body, "hello\n");
}

TEST(Limits, ABodyThatDripsInIsClosedAndOneThatMovesIsRead) {
  http::Timeouts t;
  t.bodyGrace = 300ms;
  http::Limits l;
  l.bodyMinRate = 1000;
  const int port = StartServer(TestHandler(), 1, nullptr, t, l);
  StderrCapture log;

  // 20 bytes a second, each byte well within the progress deadline.
  int fd = ConnectTo(port);
  SendAll(fd, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n");
  bool ended = false;
  std::string got;
  for (int i = 0; i < 200 && !ended; ++i) {
    SendAll(fd, "x");
    ended = EndsWithin(fd, 50ms, &got);
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, "");
  close(fd);
  std::vector<std::string> lines = log.WaitLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("http: closing connection from 127\\.0\\.0\\.1:\\d+: the request body "
                           "came slower than 1000 bytes a second after 300ms")))
      << lines[0];

  // 40 KB a second for five graces, in pieces.
  RawConn moving(port);
  moving.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 60000\r\n\r\n");
  for (int i = 0; i < 30; ++i) {
    moving.Send(std::string(2000, char('a' + i % 26)));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(moving.Read().body.size(), 6u + 60000u);
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(Limits, RequestsWhoseBodyIsToComeAreBoundedInNumber) {
  http::Limits l;
  l.uploads = 2;
  const int port = StartServer(TestHandler(), 2, nullptr, {}, l);
  StderrCapture log;
  const std::string upload =
      "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n";
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  // Two bodies under way: each request reads its body (so holds its place)
  // once the interim answer came.
  RawConn a(port), b(port);
  for (RawConn* c : {&a, &b}) {
    c->Send(upload);
    ASSERT_EQ(c->ReadExactly(kContinue.size()), kContinue);
    c->Send("0123");
  }
  RawConn refused(port);
  refused.Send(upload);
  Answer r = refused.Read();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Get("Retry-After"), "1");
  EXPECT_EQ(r.Get("Connection"), "close");
  EXPECT_TRUE(refused.ClosedByServer());
  // What has no body to wait for goes on.
  EXPECT_EQ(RoundTrip(port, kGet).body, "hello\n");
  EXPECT_EQ(RoundTrip(port, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc").body,
            "3:abc");
  // A body that ends gives its place back.
  a.Send("456789");
  EXPECT_EQ(a.Read().body, "10:0123456789");
  RawConn later(port);
  later.Send(upload);
  EXPECT_EQ(later.ReadExactly(kContinue.size()), kContinue);
  later.Send("abcdefghij");
  EXPECT_EQ(later.Read().body, "10:abcdefghij");
  b.Send("456789");
  EXPECT_EQ(b.Read().body, "10:0123456789");
  std::vector<std::string> lines = log.WaitLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("http: answered 503 to 127\\.0\\.0\\.1:\\d+: "
                                                    "requests with a body to come would pass 2")))
      << lines[0];
}

TEST(Limits, UnfinishedHeadersHoldNoMoreThanTheBudget) {
  http::Limits l;
  l.headerBytes = 4 << 20;
  const int port = StartServer(TestHandler(), 2, nullptr, {}, l);
  StderrCapture log;
  // 512 KiB of fields, the header's end not sent.
  std::string head = "GET /hello HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; i < 64; ++i)
    head += "X-Pad-" + std::to_string(i) + ": " + std::string(8180, 'p') + "\r\n";
  constexpr int kConns = 48;

  const std::size_t before = rssKiB();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<RawConn>(port));
    conns.back()->Send(head);
  }
  // Those past the budget are answered and closed; the others wait on.
  std::vector<RawConn*> held;
  int refused = 0;
  for (auto& c : conns) {
    if (quietFor(c->fd(), 300ms)) {
      held.push_back(c.get());
      continue;
    }
    Answer a = c->Read();
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.Get("Retry-After"), "1");
    ++refused;
  }
  const std::size_t grown = rssKiB() - std::min(before, rssKiB());
  EXPECT_GT(refused, kConns / 2);
  EXPECT_FALSE(held.empty());
  // Without the budget this would be half a megabyte a connection, 24 MiB.
  // (A sanitizer's allocator keeps freed memory of its own.)
  if (!kOwnAllocator) EXPECT_LT(grown, std::size_t(8 << 10)) << "KiB";
  EXPECT_EQ(log.WaitLines(std::size_t(refused)).size(), std::size_t(refused));
  for (const std::string& line : log.Lines())
    EXPECT_TRUE(std::regex_match(line, std::regex("http: answered 503 to 127\\.0\\.0\\.1:\\d+: "
                                                  "unfinished request headers would hold more "
                                                  "than 4MiB")))
        << line;

  // Those within it are served; once they are, there is room again.
  for (RawConn* c : held) {
    c->Send("\r\n");
    EXPECT_EQ(c->Read().body, "hello\n");
  }
  conns.clear();
  for (int i = 0; i < 2; ++i) {
    RawConn again(port);
    again.Send(head + "\r\n");
    EXPECT_EQ(again.Read().body, "hello\n") << i;
  }
}

}  // namespace
}  // namespace servertest
