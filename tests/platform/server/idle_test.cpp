// Many idle keep-alive connections do not keep others from being served.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/server/conn.h"
#include "raw_client.h"
#include "test_server.h"

namespace servertest {
namespace {

TEST(Idle, ThousandIdleConnectionsStayOpenWhileAnotherIsServed) {
  constexpr int kIdle = 1000;
  // Both ends of every connection live in this process.
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rlim_t want = 2 * kIdle + 200;
  if (rl.rlim_cur < want) {
    rl.rlim_cur = std::min(want, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < want) GTEST_SKIP() << "descriptor limit too low";

  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < kIdle; ++i) {
    auto c = std::make_unique<RawConn>(TestPort());
    ASSERT_TRUE(c->ok());
    c->Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(c->Read().body, "hello\n") << i;
    idle.push_back(std::move(c));
  }
  EXPECT_EQ(RoundTrip(TestPort(), "GET /big?n=100000&w=1000 HTTP/1.1\r\nHost: t\r\n\r\n").body,
            BigBody(100000));
  // Every idle connection is still open and usable.
  for (int i = 0; i < kIdle; i += 97) {
    idle[std::size_t(i)]->Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(idle[std::size_t(i)]->Read().body, "hello\n") << i;
  }
}

// On one loop, three times as many connections as may wait on their
// coroutines: each new wait ends the oldest, which parks. Every request, in
// every order, is still answered once and whole, also pipelined ones and
// ones whose bytes come in pieces.
TEST(Idle, MoreConnectionsThanWaitingCoroutinesTakeTurns) {
  const int port = StartServer(TestHandler(), 1);
  const std::size_t n = 3 * http::detail::kWarmPerThread;
  const std::string get = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> conns;
  for (std::size_t i = 0; i < n; ++i) conns.push_back(std::make_unique<RawConn>(port));
  for (int round = 0; round < 3; ++round) {
    // Forwards, backwards and every third one.
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t i = round == 0 ? k : round == 1 ? n - 1 - k : (k * 3) % n;
      RawConn& c = *conns[i];
      if (k % 5 == 0) {
        c.Send(get + get);
        EXPECT_EQ(c.Read().body, "hello\n") << round << " " << i;
      } else if (k % 5 == 1) {
        c.Send(get.substr(0, 7));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        c.Send(get.substr(7));
      } else {
        c.Send(get);
      }
      EXPECT_EQ(c.Read().body, "hello\n") << round << " " << i;
    }
  }
  // A connection that closes while its coroutine waits is let go; the
  // others go on.
  conns.front().reset();
  conns.back()->Send(get);
  EXPECT_EQ(conns.back()->Read().body, "hello\n");
}

// A server closed while connections wait on their coroutines for a next
// request ends its serving, and the connections see the end.
TEST(Idle, CloseEndsServeWhileConnectionsWaitForTheirNextRequest) {
  http::Error err;
  auto l = http::Listener::Listen("127.0.0.1:0", &err);
  ASSERT_NE(l, nullptr) << err.Text();
  l->SetLoops(2);
  const int port = l->Port();
  std::promise<http::Error> served;
  std::thread t([&] { served.set_value(l->Serve(TestHandler())); });
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 8; ++i) {
    conns.push_back(std::make_unique<RawConn>(port));
    conns.back()->Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(conns.back()->Read().body, "hello\n");
  }
  l->Close();
  std::future<http::Error> result = served.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get().Text(), "http: Server closed");
  t.join();
  l.reset();
  for (auto& c : conns) EXPECT_TRUE(c->ClosedByServer());
}

}  // namespace
}  // namespace servertest
