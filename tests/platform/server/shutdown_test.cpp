// Listener::Shutdown: the listener closes, requests that run are answered
// whole and their connections close, Serve returns once none is left; a
// request still running after the grace has its connection cut.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "raw_client.h"
#include "test_server.h"

namespace servertest {
namespace {

using namespace std::chrono_literals;

// Far beyond anything the server is asked to wait for.
constexpr auto kGiveUp = 20s;

// A listener of its own (two loops) served on a thread; Serve's result is
// the future's.
struct Running {
  std::unique_ptr<http::Listener> listener;
  std::future<http::Error> served;
  int port = 0;
};

Running start() {
  Running r;
  http::Error err;
  r.listener = http::Listener::Listen(":0", &err);
  EXPECT_TRUE(r.listener) << err.Text();
  r.listener->SetLoops(2);
  r.port = r.listener->Port();
  r.served =
      std::async(std::launch::async, [l = r.listener.get()] { return l->Serve(TestHandler()); });
  return r;
}

bool refused(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool no = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  close(fd);
  return no;
}

TEST(Shutdown, RunningRequestsFinishAndTheirConnectionsClose) {
  Running s = start();
  // A connection that waits for its next request, and one whose request
  // runs when the stop begins: its handler waits for the body, as the
  // interim answer shows.
  RawConn idle(s.port);
  idle.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(idle.Read().status, 200);
  auto busy = std::make_unique<RawConn>(s.port);
  busy->Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_EQ(busy->Read().status, 100);

  s.listener->Shutdown(10s);
  const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
  while (!refused(s.port) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(refused(s.port)) << "the listener still accepts";
  EXPECT_EQ(s.served.wait_for(100ms), std::future_status::timeout)
      << "Serve returned while a request runs";

  busy->Send("abcdefgh");
  Answer a = busy->Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "8:abcdefgh");
  EXPECT_EQ(a.Get("Connection"), "close");
  EXPECT_TRUE(busy->ClosedByServer());
  busy.reset();  // the server's close waits for the client's
  ASSERT_EQ(s.served.wait_for(kGiveUp), std::future_status::ready);
  EXPECT_EQ(s.served.get().Text(), "http: Server closed");
  s.listener.reset();
  EXPECT_TRUE(idle.ClosedByServer());
}

TEST(Shutdown, RequestsStillRunningAfterTheGraceAreCutOff) {
  StderrCapture log;
  Running s = start();
  // A body that never comes: the handler waits for it.
  RawConn stalled(s.port);
  stalled.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nsome");
  // The request runs once the server has read its header.
  std::this_thread::sleep_for(100ms);
  const auto began = std::chrono::steady_clock::now();
  s.listener->Shutdown(300ms);
  ASSERT_EQ(s.served.wait_for(kGiveUp), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_TRUE(stalled.ClosedByServer());
  std::vector<std::string> lines = log.WaitLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "http: stopping: 1 connections still busy after 300ms were cut off");
}

TEST(Shutdown, BeforeServeMakesServeReturnAtOnce) {
  http::Error err;
  auto l = http::Listener::Listen(":0", &err);
  ASSERT_TRUE(l) << err.Text();
  l->Shutdown(1s);
  l->Shutdown(1s);  // later calls do nothing
  EXPECT_EQ(l->Serve(TestHandler()).Text(), "http: Server closed");
}

}  // namespace
}  // namespace servertest
