// Many idle keep-alive connections do not keep others from being served.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <vector>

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

}  // namespace
}  // namespace servertest
