// litmus's locks suite through HAProxy, round-robin over two instances that
// share one folder and a Redis (as docs/scaling.md sets them up), must end
// test for test as it does against one of them alone. HAProxy, Redis and
// both instances are started by the test on free loopback ports.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include "tests/e2e/harness.h"
#include "tests/interop/clients.h"
#include "tests/interop/litmus_report.h"
#include "tests/support/redis_server.h"

extern char** environ;

namespace interop {
namespace {

constexpr const char* kHaproxy = "/usr/sbin/haproxy";

// A working folder whose configuration shares one folder and keeps locks
// in Redis; both instances run in it.
struct Deployment : e2e::TempDir {
  explicit Deployment(const testsupport::RedisServer& redis) {
    Mkdir("config");
    Mkdir("web");
    Mkdir("mod");
    Mkdir("shared");
    Write("config/tolmfsd.toml", "listen = [\"127.0.0.1\"]\ntrace = false\nlocks = \"" +
                                     redis.Url() + "\"\n[[share]]\nname = \"s\"\npath = \"" +
                                     path() + "/shared\"\n");
  }
};

// HAProxy in the foreground, balancing over the given ports in turn.
class Haproxy {
 public:
  explicit Haproxy(const std::vector<int>& backends) {
    port_ = e2e::FreePort();
    std::ostringstream cfg;
    cfg << "global\n  maxconn 256\n"
        << "defaults\n  mode http\n  timeout connect 5s\n  timeout client 60s\n"
        << "  timeout server 60s\n"
        << "frontend dav\n  bind 127.0.0.1:" << port_ << "\n  default_backend tolmfsd\n"
        << "backend tolmfsd\n  balance roundrobin\n";
    for (size_t i = 0; i < backends.size(); ++i)
      cfg << "  server t" << i << " 127.0.0.1:" << backends[i] << "\n";
    const std::string file = dir_.Write("haproxy.cfg", cfg.str());
    std::vector<std::string> args = {kHaproxy, "-db", "-f", file};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kHaproxy, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Ready once it answers through to a backend.
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      try {
        e2e::Conn c(port_);
        if (c.Do(e2e::Req("OPTIONS", "/disk/")).status == 200) return;
      } catch (...) {
      }
      usleep(10000);
    }
    ADD_FAILURE() << "haproxy did not come to answer";
  }
  ~Haproxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  int port() const { return port_; }

 private:
  e2e::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

LitmusReport runLocks(int port, std::string* transcript) {
  e2e::TempDir work;  // litmus writes its logs where it runs
  ClientRun r = RunClient({"litmus", "http://127.0.0.1:" + std::to_string(port) + "/disk/s/"},
                          work.path(), "", {"TESTS=locks"}, std::chrono::seconds(120));
  *transcript = r.out + r.err;
  return ParseLitmus(*transcript);
}

size_t requestLines(const e2e::Server& s) {
  return e2e::Lines(s.Stderr()).size();
}

TEST(Haproxy, LitmusLocksThroughTwoInstancesEndsAsAgainstOne) {
  if (!testsupport::RedisServer::Available()) GTEST_SKIP() << "redis-server is not installed";
  ASSERT_TRUE(Installed("litmus")) << "litmus is not installed; run scripts/install-deps";
  ASSERT_EQ(access(kHaproxy, X_OK), 0) << "haproxy is not installed; run scripts/install-deps";

  std::string alone;
  LitmusReport one;
  {
    testsupport::RedisServer redis;
    Deployment d(redis);
    e2e::Server s(d.path());
    one = runLocks(s.port(), &alone);
  }
  ASSERT_EQ(one.suite, "locks") << alone;

  testsupport::RedisServer redis;
  Deployment d(redis);
  e2e::Server a(d.path()), b(d.path());
  std::string through;
  LitmusReport two;
  {
    Haproxy proxy({a.port(), b.port()});
    two = runLocks(proxy.port(), &through);
  }
  ASSERT_EQ(two.suite, "locks") << through;
  // Both served a good part of it.
  EXPECT_GT(requestLines(a), 20u);
  EXPECT_GT(requestLines(b), 20u);

  ASSERT_EQ(two.tests.size(), one.tests.size()) << alone << "\n" << through;
  for (size_t i = 0; i < one.tests.size(); ++i) {
    EXPECT_EQ(two.tests[i].number, one.tests[i].number);
    EXPECT_EQ(two.tests[i].name, one.tests[i].name);
    EXPECT_EQ(OutcomeName(two.tests[i].outcome), OutcomeName(one.tests[i].outcome))
        << one.tests[i].number << ". " << one.tests[i].name << ": " << two.tests[i].detail;
  }
  EXPECT_EQ(two.passed, one.passed);
  EXPECT_EQ(two.failed, one.failed);
  EXPECT_EQ(two.skipped, one.skipped);
}

}  // namespace
}  // namespace interop
