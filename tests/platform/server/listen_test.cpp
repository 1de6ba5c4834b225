// Listening: bind failures and their texts, dual-stack reachability.
#include <gtest/gtest.h>

#include "platform/server/server.h"
#include "raw_client.h"
#include "test_server.h"

namespace servertest {
namespace {

TEST(Listen, PortTaken) {
  // The shared server already holds this port, so the bind here has to fail.
  std::string addr = ":" + std::to_string(TestPort());
  http::Error err;
  EXPECT_EQ(http::Listener::Listen(addr, &err), nullptr);
  EXPECT_EQ(err.Text(), "listen tcp " + addr + ": bind: address already in use");
  // The same failure must come back as the return value. ListenAndServe returns here only because
  // the bind fails; had it got the port, it would serve and block the test.
  EXPECT_EQ(http::ListenAndServe(addr, [](http::ResponseWriter&, http::Request&) {}).Text(),
            err.Text());
}

TEST(Listen, InvalidPorts) {
  // 65535 is the largest port 16 bits can hold, so 65536 is the first beyond it, and the
  // twenty-digit case does not even fit 64 bits. The text names the port without its colon.
  const std::pair<std::string, std::string> cases[] = {
      {":70000", "listen tcp: address 70000: invalid port"},
      {":-1", "listen tcp: address -1: invalid port"},
      {":65536", "listen tcp: address 65536: invalid port"},
      {":99999999999999999999", "listen tcp: address 99999999999999999999: invalid port"},
      {":x", "listen tcp: address x: invalid port"},
  };
  for (const auto& [addr, text] : cases) {
    http::Error err;
    EXPECT_EQ(http::Listener::Listen(addr, &err), nullptr) << addr;
    EXPECT_EQ(err.Text(), text);
  }
}

TEST(Listen, ZeroPicksAFreePortOnBothFamilies) {
  http::Error err;
  auto l = http::Listener::Listen(":0", &err);
  ASSERT_NE(l, nullptr) << err.Text();
  EXPECT_GT(l->Port(), 0);
  // The shared server listens the same way: reachable over IPv4 and, where
  // the host has it, IPv6.
  EXPECT_EQ(RoundTrip(TestPort(), "GET /hello HTTP/1.0\r\n\r\n").body, "hello\n");
  RawConn v6("::1", TestPort());
  if (v6.ok()) {
    v6.Send("GET /hello HTTP/1.0\r\n\r\n");
    EXPECT_EQ(v6.Read().body, "hello\n");
  }
}

TEST(Listen, CloseEndsServe) {
  http::Error err;
  auto l = http::Listener::Listen("127.0.0.1:0", &err);
  ASSERT_NE(l, nullptr) << err.Text();
  // Close comes before Serve, on the same thread. Serve must notice the earlier Close and return
  // at once, or the test would hang here.
  l->Close();
  EXPECT_EQ(l->Serve([](http::ResponseWriter&, http::Request&) {}).Text(), "http: Server closed");
}

}  // namespace
}  // namespace servertest
