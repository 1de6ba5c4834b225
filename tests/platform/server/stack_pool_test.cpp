// The coroutine stacks: which pool a released stack goes back to, which
// kept stacks keep their pages, and what a request meets when no stack can
// be had.
#include "platform/server/stack_pool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "platform/server/conn.h"
#include "platform/server/server.h"
#include "raw_client.h"
#include "test_server.h"

namespace servertest {
namespace {

using http::detail::StackPool;
namespace ctx = boost::context;

constexpr std::size_t kSize = 64 * 1024;

// Writes every byte of the stack, as a deep call chain would.
void touch(const ctx::stack_context& sc) {
  std::memset(static_cast<char*>(sc.sp) - sc.size, 1, sc.size);
}

enum class State { kResident, kMappedEmpty, kUnmapped };

// What became of the stack at sc: pages still there, mapped without pages,
// or unmapped.
State stateOf(const ctx::stack_context& sc) {
  std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> vec(sc.size / page);
  if (mincore(static_cast<char*>(sc.sp) - sc.size, sc.size, vec.data()) != 0)
    return State::kUnmapped;
  for (unsigned char v : vec)
    if (v & 1) return State::kResident;
  return State::kMappedEmpty;
}

TEST(StackPool, AThreadsCacheGoesBackToItsOwnPool) {
  auto a = std::make_shared<StackPool>(kSize, 100);
  auto b = std::make_shared<StackPool>(kSize, 100);
  std::thread([&] {
    ctx::stack_context sa = a->Allocate();
    void* fromA = sa.sp;
    a->Deallocate(sa);  // into this thread's cache
    // Another pool of the same size does not hand out a's stack...
    ctx::stack_context sb = b->Allocate();
    EXPECT_NE(sb.sp, fromA);
    // ...and when this thread turns to b, a's stack goes back to a.
    b->Deallocate(sb);
    EXPECT_EQ(a->FreeCount(), 1u);
    EXPECT_EQ(b->FreeCount(), 0u);
    ctx::stack_context again = a->Allocate();
    EXPECT_EQ(again.sp, fromA);
    a->Deallocate(again);
    EXPECT_EQ(b->FreeCount(), 1u);
  }).join();
  // The thread ended: what it kept is back in its pool.
  EXPECT_EQ(a->FreeCount(), 1u);
  EXPECT_EQ(b->FreeCount(), 1u);
}

TEST(StackPool, OnlyTheHotStacksKeepTheirPagesAndTheKeptOnesStayMapped) {
  constexpr std::size_t kKeep = StackPool::kHotStacks + 20;
  constexpr std::size_t kMany = kKeep + StackPool::kThreadCache + 10;
  auto pool = std::make_shared<StackPool>(kSize, kKeep);
  std::vector<ctx::stack_context> stacks;
  auto count = [&](State s) {
    return std::size_t(
        std::count_if(stacks.begin(), stacks.end(), [&](auto& sc) { return stateOf(sc) == s; }));
  };
  std::thread([&] {
    for (std::size_t i = 0; i < kMany; ++i) {
      stacks.push_back(pool->Allocate());
      touch(stacks.back());
    }
    for (auto sc : stacks) pool->Deallocate(sc);
    // The thread's own few and the pool's hot ones keep their pages.
    EXPECT_EQ(count(State::kResident), StackPool::kThreadCache + StackPool::kHotStacks);
  }).join();
  // The thread's few went back: the pool keeps kKeep, of which only the hot
  // ones hold pages; the rest are unmapped.
  EXPECT_EQ(pool->FreeCount(), kKeep);
  EXPECT_EQ(count(State::kResident), StackPool::kHotStacks);
  EXPECT_EQ(count(State::kMappedEmpty), kKeep - StackPool::kHotStacks);
  EXPECT_EQ(count(State::kUnmapped), kMany - kKeep);
  // The stacks handed out again are the hot ones, the last released first.
  std::set<void*> hot;
  for (auto& sc : stacks)
    if (stateOf(sc) == State::kResident) hot.insert(sc.sp);
  for (std::size_t i = 0; i < StackPool::kHotStacks; ++i) {
    ctx::stack_context sc = pool->Allocate();
    EXPECT_TRUE(hot.count(sc.sp)) << i;
  }
}

const std::string k503 =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Retry-After: 1\r\nConnection: close\r\n\r\n"
    "503 Service Unavailable";

TEST(StackPool, ARequestWithoutAStackIsAnswered503AndTheServerGoesOn) {
  auto pool = std::make_shared<StackPool>(256 * 1024, 16);
  http::Error err;
  auto* l =
      http::Listener::Listen("127.0.0.1:0", &err).release();  // serves for the rest of the binary
  ASSERT_NE(l, nullptr);
  l->SetLoops(1);
  l->SetStackPool(pool);
  int port = l->Port();
  std::thread([l] { l->Serve(TestHandler()); }).detach();

  RawConn before(port);
  before.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(before.Read().body, "hello\n");
  // As many newer connections wait on their coroutines, so `before` is
  // parked and holds no stack.
  std::vector<std::unique_ptr<RawConn>> newer;
  for (std::size_t i = 0; i < http::detail::kWarmPerThread; i++) {
    newer.push_back(std::make_unique<RawConn>(port));
    newer.back()->Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(newer.back()->Read().body, "hello\n");
  }

  StderrCapture log;
  pool->FailAllocations(true);
  RawConn refused(port);
  // A request with a body the server never reads: the answer still arrives
  // whole, before the end.
  refused.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" +
               std::string(100000, 'b'));
  EXPECT_EQ(refused.ReadExactly(k503.size() + 1), k503);
  EXPECT_TRUE(refused.ClosedByServer());
  // A parked connection meets the same when its next request comes.
  before.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(before.ReadExactly(k503.size() + 1), k503);
  std::vector<std::string> lines = log.WaitLines(2);
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines)
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(http: no stack for a request from 127\.0\.0\.1:\d+: answered 503)")))
        << line;

  pool->FailAllocations(false);
  RawConn after(port);
  after.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(after.Read().body, "hello\n");
}

TEST(StackPool, ATlsRequestWithoutAStackIsAnswered503) {
  auto pool = std::make_shared<StackPool>(256 * 1024, 16);
  http::Error err;
  auto* l = http::Listener::Listen("127.0.0.1:0", &err).release();
  ASSERT_NE(l, nullptr);
  l->SetLoops(1);
  l->SetStackPool(pool);
  l->SetTls(TestTls());
  int port = l->Port();
  std::thread([l] { l->Serve(TestHandler()); }).detach();

  pool->FailAllocations(true);
  SSL_CTX* sctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(sctx);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  std::string req = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_GT(SSL_write(ssl, req.data(), int(req.size())), 0);
  std::string got;
  char b[4096];
  int n;
  while ((n = SSL_read(ssl, b, sizeof b)) > 0) got.append(b, std::size_t(n));
  EXPECT_EQ(got, k503);
  EXPECT_TRUE(SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN);  // ended by its close alert
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(sctx);
  close(fd);
  pool->FailAllocations(false);
}

}  // namespace
}  // namespace servertest
