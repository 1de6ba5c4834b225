// Out of descriptors: the server stops accepting for a moment, says so,
// and takes the waiting clients once descriptors are free again. The
// server raises its soft limit to the hard one at start-up, so the test
// lowers the hard limit (prlimit) and runs it on one core (taskset), so
// that its few event loops leave room for some connections.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kLimit = 32;

std::size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

TEST(DescriptorLimit, AcceptBacksOffAndRecoversWhenDescriptorsAreFree) {
  TempDir dir;
  dir.Write("web/index.html", "x");
  dir.Write("mod/m", "x");
  dir.Mkdir("config");
  std::unique_ptr<Server> s =
      Server::Wrapped(dir.path(), {"/usr/bin/taskset", "-c", "0", "/usr/bin/prlimit",
                                   "--nofile=" + std::to_string(kLimit), "--"});

  const std::size_t base = openDescriptors(s->pid());

  // Connect until the server says it is out of descriptors; every
  // connection before that one is served and stays open.
  std::vector<std::unique_ptr<Conn>> served;
  std::unique_ptr<Conn> waiting;
  auto outOfDescriptors = [&] {
    return s->Stderr().find("http: Accept error: too many open files") != std::string::npos;
  };
  for (int i = 0; i < 2 * kLimit && !waiting; ++i) {
    auto c = std::make_unique<Conn>(s->port());
    c->Send(Req("GET", "/meta"));
    c->SetTimeout(20ms);
    bool answered = false;
    for (int tries = 0; tries < 500 && !answered && !outOfDescriptors(); ++tries) {
      try {
        answered = c->Read().status == 200;
      } catch (const std::runtime_error&) {
        // not yet
      }
    }
    if (answered) {
      served.push_back(std::move(c));
    } else if (outOfDescriptors()) {
      waiting = std::move(c);
    }
  }
  ASSERT_TRUE(waiting) << "the server never ran out of descriptors";
  ASSERT_FALSE(served.empty());

  // While none are free the server keeps trying, waiting longer each time.
  auto waits = [&] {
    std::vector<int> w;
    for (const std::string& l : LogLines(s->Stderr())) {
      std::smatch m;
      if (std::regex_match(
              l, m, std::regex(R"(http: Accept error: too many open files; retrying in (\d+)ms)")))
        w.push_back(std::stoi(m[1]));
    }
    return w;
  };
  for (int i = 0; i < 1000 && waits().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  std::vector<int> before = waits();
  ASSERT_GE(before.size(), 3u);
  for (size_t i = 1; i < before.size(); ++i) EXPECT_GT(before[i], before[i - 1]);

  // Descriptors come free: the waiting client is accepted and served.
  served.clear();
  waiting->SetTimeout(10s);
  EXPECT_EQ(waiting->Read().body, "Meta handler not implemented yet\n");
  // The next client comes once the server has closed the ones that left
  // (it may take the first free descriptor for the waiting one before it
  // has seen the others go), or it would start an episode of its own.
  for (int i = 0; i < 1000 && openDescriptors(s->pid()) > base + 1; ++i)
    std::this_thread::sleep_for(10ms);
  Conn fresh(s->port());
  EXPECT_EQ(fresh.Do(Req("GET", "/cache")).status, 200);

  // Every line the server wrote is such a line, of the one episode.
  std::vector<int> all = waits();
  EXPECT_EQ(all.size(), LogLines(s->Stderr()).size());
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i], all[i - 1]);
}

}  // namespace
}  // namespace e2e
