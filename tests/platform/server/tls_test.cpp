// TLS handshakes that never end: the handshake deadline (shortened here)
// closes them and logs one line each, while other clients are served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "raw_client.h"
#include "test_server.h"

namespace servertest {
namespace {

using namespace std::chrono_literals;

constexpr auto kHandshake = 300ms;

int tlsPort() {
  static int port = [] {
    http::Timeouts t;
    t.handshake = kHandshake;
    return StartServer(TestHandler(), 1, TestTls(), t);
  }();
  return port;
}

// One request over TLS on a fresh connection; the answer's body.
std::string tlsGet(int port, const std::string& target) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(ctx, TestCertFile().c_str(), nullptr);
  SSL* ssl = SSL_new(ctx);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  int fd = ConnectTo(port);
  SSL_set_fd(ssl, fd);
  std::string out;
  if (SSL_connect(ssl) == 1) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, req.data(), int(req.size()));
    char b[4096];
    int n;
    while ((n = SSL_read(ssl, b, sizeof b)) > 0) out.append(b, size_t(n));
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  std::size_t body = out.find("\r\n\r\n");
  return body == std::string::npos ? "" : out.substr(body + 4);
}

TEST(TlsHandshake, UnfinishedHandshakesTimeOutAndAreLoggedWhileOthersAreServed) {
  int port = tlsPort();
  ASSERT_EQ(tlsGet(port, "/hello"), "hello\n");
  StderrCapture log;
  struct Case {
    std::string name, bytes;
  };
  const Case cases[] = {
      {"sends nothing", ""},
      // A record header that promises a client hello which never comes.
      {"stalls inside the hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9)},
  };
  std::vector<int> fds;
  for (const Case& c : cases) {
    int fd = ConnectTo(port);
    if (!c.bytes.empty())
      ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), 0), ssize_t(c.bytes.size()));
    fds.push_back(fd);
  }
  // While they wait for their deadline, the one loop serves others.
  EXPECT_EQ(tlsGet(port, "/hello"), "hello\n");
  for (std::size_t i = 0; i < fds.size(); ++i) {
    EXPECT_TRUE(EndsWithin(fds[i], 20 * kHandshake)) << cases[i].name;
    close(fds[i]);
  }
  std::vector<std::string> lines = log.WaitLines(2);
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& l : lines)
    EXPECT_TRUE(std::regex_match(
        l, std::regex(R"(http: TLS handshake error from 127\.0\.0\.1:\d+: timed out)")))
        << l;
  EXPECT_EQ(tlsGet(port, "/hello"), "hello\n");
}

TEST(TlsHandshake, AHandshakeThatEndsInTimeIsNotCutLater) {
  int port = tlsPort();
  // A connection that finished its handshake outlives the deadline: idle
  // waiting between requests has no limit.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  int fd = ConnectTo(port);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  std::this_thread::sleep_for(3 * kHandshake);
  std::string req = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_GT(SSL_write(ssl, req.data(), int(req.size())), 0);
  std::string got;
  char b[4096];
  while (got.find("hello\n") == std::string::npos) {
    int n = SSL_read(ssl, b, sizeof b);
    if (n <= 0) break;
    got.append(b, size_t(n));
  }
  EXPECT_NE(got.find("\r\n\r\nhello\n"), std::string::npos) << got;
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
}

}  // namespace
}  // namespace servertest
