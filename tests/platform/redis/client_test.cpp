// The Redis client against a redis-server of the test's own: replies of each
// type, many callers sharing the connection, database selection, the Unix
// socket, scripts by digest, and failures: a server that is gone, one that
// hangs, and coming back.
#include "platform/redis/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/redis_server.h"

namespace {

using namespace std::chrono_literals;
using redis::Reply;

class RedisClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::RedisServer::Available()) GTEST_SKIP() << "redis-server is not installed";
    server_ = std::make_unique<testsupport::RedisServer>();
  }

  redis::Options options(std::string_view url = "") const {
    redis::Options o;
    std::string why;
    EXPECT_TRUE(redis::ParseAddress(url.empty() ? server_->Url() : url, &o.address, &why)) << why;
    return o;
  }

  // A call that must come back: a client that waits for ever fails the
  // test instead of hanging it.
  static Reply call(redis::Client& c, std::vector<std::string> args, platform::Error* err) {
    auto f = std::async(std::launch::async, [&] { return c.Call(std::move(args), err); });
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "a call did not return";
      std::abort();
    }
    return f.get();
  }

  std::unique_ptr<testsupport::RedisServer> server_;
};

TEST_F(RedisClient, RepliesOfEveryType) {
  redis::Client c(options());
  platform::Error err;
  const std::string binary("a\0b\r\n\xff", 6);
  Reply r = call(c, {"SET", binary, binary}, &err);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(r.type, Reply::Type::Status);
  EXPECT_EQ(r.str, "OK");
  r = call(c, {"GET", binary}, &err);
  EXPECT_EQ(r.type, Reply::Type::String);
  EXPECT_EQ(r.str, binary);
  r = call(c, {"GET", "missing"}, &err);
  EXPECT_EQ(r.type, Reply::Type::Nil);
  r = call(c, {"INCRBY", "n", "41"}, &err);
  EXPECT_EQ(r.type, Reply::Type::Integer);
  EXPECT_EQ(r.integer, 41);
  call(c, {"RPUSH", "l", "x", "y"}, &err);
  r = call(c, {"LRANGE", "l", "0", "-1"}, &err);
  ASSERT_EQ(r.type, Reply::Type::Array);
  ASSERT_EQ(r.elements.size(), 2u);
  EXPECT_EQ(r.elements[1].str, "y");
  // A refusal of the server is a reply, and the connection goes on.
  r = call(c, {"NOSUCHCOMMAND"}, &err);
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_TRUE(r.IsError());
  EXPECT_TRUE(r.str.starts_with("ERR")) << r.str;
  EXPECT_EQ(call(c, {"GET", binary}, &err).str, binary);
}

TEST_F(RedisClient, CallersAtOnceEachGetTheirOwnReply) {
  redis::Client c(options());
  constexpr int kThreads = 16, kCalls = 200;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string mine = std::to_string(t) + ":" + std::to_string(i);
        platform::Error err;
        Reply r = c.Call({"ECHO", mine}, &err);
        if (err) ++failed;
        if (r.str != mine) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong, 0);
}

TEST_F(RedisClient, SelectsTheDatabaseOfTheUrlAndSpeaksOverTheUnixSocket) {
  for (const std::string& url : {"redis://127.0.0.1:" + std::to_string(server_->port()) + "/3",
                                 "redis+unix://" + server_->SocketPath() + "?db=3"}) {
    redis::Client c(options(url));
    platform::Error err;
    call(c, {"SET", "where", url}, &err);
    ASSERT_TRUE(err.ok()) << url << ": " << err.Text();
    EXPECT_EQ(server_->Cli("-n 3 GET where"), url + "\n");
    EXPECT_EQ(server_->Cli("-n 0 EXISTS where"), "0\n") << url;
  }
  // A database the server does not have: the connection is refused, and
  // says why.
  redis::Client c(options("redis://127.0.0.1:" + std::to_string(server_->port()) + "/999"));
  platform::Error err;
  call(c, {"PING"}, &err);
  EXPECT_TRUE(platform::Is(err, redis::kUnreachable)) << err.Text();
  EXPECT_NE(err.Text().find("select 999: ERR"), std::string::npos) << err.Text();
}

TEST_F(RedisClient, ScriptsRunByDigestAndAreSentWholeWhenUnknown) {
  redis::Client c(options());
  redis::Script s("return {KEYS[1], ARGV[1]}");
  platform::Error err;
  EXPECT_EQ(server_->Cli("SCRIPT LOAD \"return {KEYS[1], ARGV[1]}\""), s.Sha() + "\n");
  server_->Cli("SCRIPT FLUSH");
  for (int i = 0; i < 2; ++i) {
    Reply r = s.Run(c, {"k"}, {"v"}, &err);
    ASSERT_TRUE(err.ok()) << err.Text();
    ASSERT_EQ(r.elements.size(), 2u) << i << " " << r.str;
    EXPECT_EQ(r.elements[0].str, "k");
    EXPECT_EQ(r.elements[1].str, "v");
  }
  EXPECT_EQ(server_->Cli("SCRIPT EXISTS " + s.Sha()), "1\n");
}

TEST_F(RedisClient, AServerThatIsGoneFailsAtOnceUntilItIsBack) {
  redis::Options o = options();
  o.retryDelay = 1s;
  redis::Client c(o);
  platform::Error err;
  ASSERT_EQ(call(c, {"PING"}, &err).str, "PONG") << err.Text();
  server_->Stop();
  // The connection is lost: seen before the command went out (so it was
  // not sent), or only when its reply was awaited (so it may have run).
  call(c, {"PING"}, &err);
  const std::string name = "redis 127.0.0.1:" + std::to_string(server_->port()) + ": ";
  EXPECT_TRUE(platform::Is(err, redis::kNoReply) || platform::Is(err, redis::kUnreachable))
      << err.Text();
  EXPECT_EQ(err.Text(), name + "read: connection closed by the server");
  // Within the delay not tried again: the same reason, nothing sent.
  for (int i = 0; i < 3; ++i) {
    call(c, {"PING"}, &err);
    EXPECT_TRUE(platform::Is(err, redis::kUnreachable)) << err.Text();
    EXPECT_EQ(err.Text(), name + "read: connection closed by the server");
  }
  // After it, tried again and refused.
  std::this_thread::sleep_for(o.retryDelay);
  call(c, {"PING"}, &err);
  EXPECT_TRUE(platform::Is(err, redis::kUnreachable)) << err.Text();
  EXPECT_EQ(err.Text(), name + "connect: connection refused");
  server_->Start();
  // Back by itself once the delay has passed.
  Reply r;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    r = call(c, {"PING"}, &err);
    if (err.ok()) break;
  }
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(r.str, "PONG");
}

TEST_F(RedisClient, AServerThatHangsEndsTheWaitAndQueuedCallsFailWithoutWaiting) {
  redis::Options o = options();
  o.replyTimeout = 300ms;
  o.retryDelay = 5s;
  redis::Client c(o);
  platform::Error err;
  ASSERT_EQ(call(c, {"PING"}, &err).str, "PONG") << err.Text();
  server_->Pause();
  // Callers at once: one batch waits out the limit, whatever queued behind
  // it fails with that reason, and none waits for ever.
  constexpr int kCallers = 8;
  std::vector<platform::Error> errs(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) callers.emplace_back([&, i] { call(c, {"PING"}, &errs[i]); });
  for (std::thread& t : callers) t.join();
  int noReply = 0;
  for (const platform::Error& e : errs) {
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.Text().ends_with(": no reply within 300 ms")) << e.Text();
    noReply += platform::Is(e, redis::kNoReply);
  }
  EXPECT_GE(noReply, 1);
  server_->Resume();
  // Within the delay, still refused without trying.
  call(c, {"PING"}, &err);
  EXPECT_TRUE(platform::Is(err, redis::kUnreachable)) << err.Text();
}

}  // namespace
