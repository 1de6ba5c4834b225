// A request path as long as the header limit allows, over the real binary:
// it costs the server a few copies of itself, its trace and log lines are
// whole, and the memory it took goes back to the system afterwards.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// A field of /proc/PID/status in kB ("VmHWM", "VmRSS"); -1 when absent.
long StatusKb(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// About a megabyte of path: "a/" 520,000 times below the root folder.
constexpr int kElements = 520000;

std::string Repeat(std::string_view unit, int n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (int i = 0; i < n; i++) s.append(unit);
  return s;
}

// Memory checks mean nothing under a sanitizer's own allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

class LongPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps memory of its own";
    dir.Mkdir("web");
    dir.Mkdir("mod");
    server = std::make_unique<Server>(dir.path());
    // The first request of any kind maps code and data in; that is not
    // what is measured.
    Conn c(server->port());
    ASSERT_EQ(c.Do(Req("GET", "/disk/test/warm/up/")).status, 404);
    server->WaitStderrLines(1);
  }

  TempDir dir;
  std::unique_ptr<Server> server;
  const std::string target = "/disk/test/" + Repeat("a/", kElements);
};

TEST_F(LongPath, OneRequestCostsAFewCopiesOfItsPath) {
  const long before = StatusKb(server->pid(), "VmHWM");
  Conn c(server->port());
  Response r = c.Do(Req("GET", target));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Not Found");
  std::string err = server->WaitStderrLines(2);
  const long grownKb = StatusKb(server->pid(), "VmHWM") - before;
  // Every layer holds a copy or two at the peak (the parser, the request,
  // the routers, the local path, the error and the log line); a copy for
  // every element, or one for every trace line built, is far above this.
  const long boundKb = 16 * long(target.size()) / 1024 + 4096;
  EXPECT_LT(grownKb, boundKb) << "peak RSS grew by " << grownKb << " kB for a path of "
                              << target.size() << " bytes";

  // The lines are whole, byte for byte.
  const std::string below = Repeat("/a", kElements);
  std::vector<std::string> trace = Lines(server->Stdout());
  ASSERT_GE(trace.size(), 4u);
  trace.erase(trace.begin(), trace.end() - 4);
  EXPECT_TRUE(trace[0] == "OpenFile called to /test/" + Repeat("a/", kElements));
  EXPECT_TRUE(trace[1] == "Requesting Root Path:  /test");
  EXPECT_TRUE(trace[2] == "[Tolmdir] /test /test" + below + "/ " + below + "/");
  EXPECT_TRUE(trace[3] == "[Tolmdir] OpenFile called to " + below + "/");
  std::vector<std::string> log = LogLines(err);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[1] == "WEBDAV [GET]: " + target + ", ERROR: open " + dir.path() + "/web" + below +
                            ": file name too long")
      << log[1].substr(0, 80) << " ... " << log[1].substr(log[1].size() - 80);
}

TEST_F(LongPath, ManyAtOnceGiveTheirMemoryBack) {
  constexpr int kClients = 20;
  const long before = StatusKb(server->pid(), "VmRSS");
  std::vector<int> statuses(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; i++) {
    clients.emplace_back([&, i] {
      Conn c(server->port());
      statuses[i] = c.Do(Req("GET", target)).status;
    });
  }
  for (auto& t : clients) t.join();
  for (int s : statuses) EXPECT_EQ(s, 404);
  // The log line is the last thing a request makes.
  server->WaitStderrLines(1 + kClients);
  const long grownKb = StatusKb(server->pid(), "VmRSS") - before;
  // Each request held megabytes at its peak; what stays is the pools'
  // (coroutine stacks, per-thread state), not the requests' copies.
  EXPECT_LT(grownKb, 16 * 1024) << "RSS stayed " << grownKb << " kB above where it was after "
                                << kClients << " requests of " << target.size() << " bytes";
}

}  // namespace
}  // namespace e2e
