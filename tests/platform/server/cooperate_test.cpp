// Long work in a handler that touches no socket (platform::Pace and
// platform::Offload) leaves its event loop to the loop's other connections.
// The server here has one loop, so every request shares one thread; the
// long requests wait for the test's word rather than for a time, and give
// up only after a bound that a working server never reaches.
#include "platform/base/cooperate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/server/server.h"
#include "raw_client.h"
#include "test_server.h"

namespace servertest {
namespace {

using namespace std::chrono_literals;

constexpr auto kGiveUp = 10s;

// The handshake between a test and the long request it started.
struct Step {
  std::promise<void> entered;
  std::atomic<bool> release{false};
  std::atomic<bool> done{false};
  std::atomic<std::thread::id> longThread{};  // the long request's loop thread
  std::atomic<std::thread::id> quickThread{};
  std::atomic<platform::Scheduler*> longScheduler{nullptr};
};

std::mutex stepMu;
std::shared_ptr<Step> current;

std::shared_ptr<Step> arm() {
  std::lock_guard lock(stepMu);
  current = std::make_shared<Step>();
  return current;
}

std::shared_ptr<Step> step() {
  std::lock_guard lock(stepMu);
  return current;
}

// Runs between(), over and over, until the test releases the step; false
// when it gave up instead.
template <typename F>
bool untilReleased(Step& s, F between) {
  auto giveUp = std::chrono::steady_clock::now() + kGiveUp;
  while (!s.release) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    between();
  }
  return true;
}

std::string flag(std::string_view name, bool v) {
  return std::string(name) + "=" + (v ? "1" : "0");
}

std::string readAll(http::Request& r) {
  std::string out;
  char buf[4];
  for (;;) {
    http::Error err;
    std::size_t n = r.Read(buf, &err);
    out.append(buf, n);
    if (n == 0 || err) return out;
  }
}

void handle(http::ResponseWriter& w, http::Request& r) {
  const std::string& p = r.path;
  platform::Scheduler* own = platform::CurrentScheduler();
  std::thread::id loop = std::this_thread::get_id();
  std::shared_ptr<Step> s = step();
  if (p == "/quick") {
    s->quickThread = loop;
    w.Write(flag("installed", own != nullptr) + " " +
            flag("another", own != s->longScheduler.load()));
  } else if (p == "/spin") {
    s->longThread = loop;
    s->longScheduler = own;
    s->entered.set_value();
    bool released = untilReleased(*s, [] { platform::Pace(); });
    s->done = true;
    w.Write(flag("released", released) + " " +
            flag("own", own && platform::CurrentScheduler() == own));
  } else if (p == "/offload") {
    s->longThread = loop;
    s->longScheduler = own;
    std::thread::id ran;
    bool released = false;
    platform::Offload([&] {
      ran = std::this_thread::get_id();
      s->entered.set_value();
      released = untilReleased(*s, [] { std::this_thread::sleep_for(1ms); });
    });
    s->done = true;
    w.Write(flag("released", released) + " " + flag("pool", ran != loop) + " " +
            flag("home", std::this_thread::get_id() == loop) + " " +
            flag("own", own && platform::CurrentScheduler() == own));
  } else if (p == "/await") {
    s->longThread = loop;
    s->longScheduler = own;
    std::thread::id startedOn;
    std::thread finisher;
    platform::Await([&](std::function<void()> done) {
      startedOn = std::this_thread::get_id();
      // Another thread completes the work, as a client library's own does.
      finisher = std::thread([s, done = std::move(done)] {
        s->entered.set_value();
        untilReleased(*s, [] { std::this_thread::sleep_for(1ms); });
        done();
      });
    });
    s->done = true;
    finisher.join();
    w.Write(flag("started", startedOn == loop) + " " +
            flag("home", std::this_thread::get_id() == loop) + " " +
            flag("own", own && platform::CurrentScheduler() == own));
  } else if (p == "/await-at-once") {
    platform::Await([](std::function<void()> done) { done(); });
    w.Write(flag("home", std::this_thread::get_id() == loop) + " " +
            flag("own", own && platform::CurrentScheduler() == own));
  } else if (p == "/offload-throw") {
    try {
      platform::Offload([] { throw std::runtime_error("from the pool"); });
      w.Write("not thrown");
    } catch (const std::runtime_error& e) {
      w.Write(std::string("caught ") + e.what() + " " +
              flag("home", std::this_thread::get_id() == loop) + " " +
              flag("own", own && platform::CurrentScheduler() == own));
    }
  } else if (p == "/read") {
    s->longThread = loop;
    s->longScheduler = own;
    s->entered.set_value();
    std::string body = readAll(r);
    w.Write("body=" + body + " " + flag("own", own && platform::CurrentScheduler() == own));
  } else {
    w.WriteHeader(404);
  }
}

int port() {
  static int p = StartServer(handle, 1);
  return p;
}

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// Starts target on a connection of its own and waits until its handler runs.
std::unique_ptr<RawConn> startLong(Step& s, std::string_view request) {
  auto c = std::make_unique<RawConn>(port());
  c->Send(request);
  EXPECT_EQ(s.entered.get_future().wait_for(kGiveUp), std::future_status::ready);
  return c;
}

TEST(Cooperate, PacedWorkLetsTheLoopServeAnotherConnection) {
  auto s = arm();
  auto slow = startLong(*s, get("/spin"));
  Answer quick = RoundTrip(port(), get("/quick"));
  EXPECT_EQ(quick.body, "installed=1 another=1");
  EXPECT_FALSE(s->done) << "answered only once the paced request had ended";
  EXPECT_EQ(s->quickThread.load(), s->longThread.load()) << "served by another loop";
  s->release = true;
  EXPECT_EQ(slow->Read().body, "released=1 own=1");
}

TEST(Cooperate, OffloadedWorkLetsTheLoopServeAnotherConnectionAndResumesAtHome) {
  auto s = arm();
  auto slow = startLong(*s, get("/offload"));
  Answer quick = RoundTrip(port(), get("/quick"));
  EXPECT_EQ(quick.body, "installed=1 another=1");
  EXPECT_FALSE(s->done) << "answered only once the offloaded call had ended";
  EXPECT_EQ(s->quickThread.load(), s->longThread.load()) << "served by another loop";
  s->release = true;
  EXPECT_EQ(slow->Read().body, "released=1 pool=1 home=1 own=1");
}

TEST(Cooperate, AwaitedWorkLetsTheLoopServeAnotherConnectionAndResumesAtHome) {
  auto s = arm();
  auto slow = startLong(*s, get("/await"));
  Answer quick = RoundTrip(port(), get("/quick"));
  EXPECT_EQ(quick.body, "installed=1 another=1");
  EXPECT_FALSE(s->done) << "answered only once the awaited work was done";
  EXPECT_EQ(s->quickThread.load(), s->longThread.load()) << "served by another loop";
  s->release = true;
  EXPECT_EQ(slow->Read().body, "started=1 home=1 own=1");
  // Work done before start returns resumes the request all the same, on a
  // connection that goes on serving.
  RawConn c(port());
  for (int i = 0; i < 2; ++i) {
    c.Send(get("/await-at-once"));
    EXPECT_EQ(c.Read().body, "home=1 own=1") << i;
  }
}

TEST(Cooperate, ARequestThatCameWhileItsConnectionWasAwayIsRead) {
  // The next request comes while the handler before it is offloaded, and
  // the loop, serving another connection meanwhile, takes its readiness.
  auto s = arm();
  auto slow = startLong(*s, get("/offload"));
  slow->Send(get("/quick"));
  EXPECT_EQ(RoundTrip(port(), get("/quick")).status, 200);
  s->release = true;
  EXPECT_EQ(slow->Read().body, "released=1 pool=1 home=1 own=1");
  auto giveUp = std::chrono::steady_clock::now() + kGiveUp;
  while (!slow->Pending() && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(slow->Pending()) << "the request that came meanwhile was never answered";
  EXPECT_EQ(slow->Read().status, 200);
}

TEST(Cooperate, AnExceptionOfAnOffloadedCallReachesTheHandler) {
#if defined(__SANITIZE_ADDRESS__)
  // Boost.Context stacks are not announced to AddressSanitizer, which then
  // misreads the unwinding of an exception thrown on one.
  GTEST_SKIP() << "exceptions on coroutine stacks confuse AddressSanitizer";
#endif
  arm();
  RawConn c(port());
  // Twice on one connection: the first call left the coroutine in order.
  for (int i = 0; i < 2; ++i) {
    c.Send(get("/offload-throw"));
    Answer a = c.Read();
    EXPECT_EQ(a.status, 200) << i;
    EXPECT_EQ(a.body, "caught from the pool home=1 own=1") << i;
  }
}

TEST(Cooperate, TheSchedulerIsTheRequestsOwnAgainAfterASocketWait) {
  auto s = arm();
  // Half the body now: the handler waits for the rest in the socket.
  auto slow = startLong(*s, "POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n12345");
  // Another request runs its handler, with its own scheduler, meanwhile.
  EXPECT_EQ(RoundTrip(port(), get("/quick")).body, "installed=1 another=1");
  EXPECT_EQ(s->quickThread.load(), s->longThread.load()) << "served by another loop";
  slow->Send("67890");
  EXPECT_EQ(slow->Read().body, "body=1234567890 own=1");
}

TEST(Cooperate, ServeReturnsOnlyOnceItsOffloadedCallsHaveEnded) {
#if defined(__SANITIZE_ADDRESS__)
  // Boost.Context stacks are not announced to AddressSanitizer, which then
  // misreads the unwinding of an exception thrown on one.
  GTEST_SKIP() << "exceptions on coroutine stacks confuse AddressSanitizer";
#endif
  // An offloaded call resumes its request through the server's loops, so
  // the server must not be gone before the call ends.
  http::Error err;
  std::unique_ptr<http::Listener> l = http::Listener::Listen("127.0.0.1:0", &err);
  ASSERT_TRUE(l) << err.Text();
  l->SetLoops(1);
  std::atomic<int> seq{0};
  std::atomic<int> callEnded{-1}, serveEnded{-1};
  Step s;
  std::thread serving([&] {
    l->Serve([&](http::ResponseWriter& w, http::Request&) {
      platform::Offload([&] {
        s.entered.set_value();
        untilReleased(s, [] { std::this_thread::sleep_for(1ms); });
        callEnded = seq++;
      });
      w.Write("resumed");
    });
    serveEnded = seq++;
  });
  RawConn c(l->Port());
  c.Send(get("/"));
  ASSERT_EQ(s.entered.get_future().wait_for(kGiveUp), std::future_status::ready);
  l->Close();
  s.release = true;
  serving.join();
  EXPECT_EQ(callEnded, 0);
  EXPECT_EQ(serveEnded, 1);
  // Whether the request resumed before its loop stopped is a race; if it
  // did not, ending the server unwinds it. Either way the connection ends.
  l.reset();
  Answer a = c.Read();
  if (a.status != 0) {
    EXPECT_EQ(a.body, "resumed");
  }
  EXPECT_TRUE(c.ClosedByServer());
}

}  // namespace
}  // namespace servertest
