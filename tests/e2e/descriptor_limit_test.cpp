// Few descriptors: idle connections give way to new ones at the cap below
// the open-file limit; when busy ones take every descriptor, the server
// stops accepting for a moment, says so, and takes the waiting clients
// once descriptors are free again; a request that meets the lack of
// descriptors is answered 503, not as if its file were missing. The server
// raises its soft limit to the hard one at start-up, so the tests lower the
// hard limit (prlimit) and run it on one core (taskset), so that its few
// event loops leave room for some connections.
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
constexpr std::string_view kOutOfDescriptors = "http: Accept error: too many open files";

struct Limited {
  TempDir dir;
  std::unique_ptr<Server> s;
  explicit Limited(std::vector<std::string> args = {}) {
    dir.Write("web/index.html", "x");
    dir.Write("web/a.txt", "the file\n");
    dir.Write("mod/m", "x");
    dir.Mkdir("config");
    s = Server::Wrapped(dir.path(),
                        {"/usr/bin/taskset", "-c", "0", "/usr/bin/prlimit",
                         "--nofile=" + std::to_string(kLimit), "--"},
                        std::move(args));
  }
  bool OutOfDescriptors() const { return s->Stderr().find(kOutOfDescriptors) != std::string::npos; }
  // Opens connections that each hold a descriptor with an unfinished
  // request header (such a connection is busy, so nothing makes it give
  // way), until the server says it can accept no more.
  std::vector<std::unique_ptr<Conn>> FillWith(std::string_view partialHeader) {
    std::vector<std::unique_ptr<Conn>> holders;
    for (int i = 0; i < 2 * kLimit && !OutOfDescriptors(); ++i) {
      holders.push_back(std::make_unique<Conn>(s->port()));
      holders.back()->Send(partialHeader);
      for (int tries = 0; tries < 10 && !OutOfDescriptors(); ++tries)
        std::this_thread::sleep_for(5ms);
    }
    return holders;
  }
};

std::size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

TEST(DescriptorLimit, AcceptBacksOffAndRecoversWhenDescriptorsAreFree) {
  Limited l;
  const std::size_t base = openDescriptors(l.s->pid());
  std::vector<std::unique_ptr<Conn>> holders = l.FillWith("GET /meta HTTP/1.1\r\nHost: x\r\n");
  ASSERT_TRUE(l.OutOfDescriptors()) << "the server never ran out of descriptors";
  Conn waiting(l.s->port());
  waiting.Send(Req("GET", "/meta"));

  // While none are free the server keeps trying, waiting longer each time.
  auto waits = [&] {
    std::vector<int> w;
    for (const std::string& line : LogLines(l.s->Stderr())) {
      std::smatch m;
      if (std::regex_match(
              line, m,
              std::regex(R"(http: Accept error: too many open files; retrying in (\d+)ms)")))
        w.push_back(std::stoi(m[1]));
    }
    return w;
  };
  for (int i = 0; i < 1000 && waits().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  std::vector<int> before = waits();
  ASSERT_GE(before.size(), 3u);
  for (size_t i = 1; i < before.size(); ++i) EXPECT_GT(before[i], before[i - 1]);

  // Descriptors come free: the waiting client is accepted and served, and
  // so is what was accepted before.
  holders.erase(holders.begin() + 1, holders.end());
  EXPECT_EQ(waiting.Read().body, "Meta handler not implemented yet\n");
  holders.front()->Send("\r\n");
  EXPECT_EQ(holders.front()->Read().body, "Meta handler not implemented yet\n");
  // The next client comes once the server has closed the ones that left
  // (it may take the first free descriptor for the waiting one before it
  // has seen the others go), or it would start an episode of its own.
  for (int i = 0; i < 1000 && openDescriptors(l.s->pid()) > base + 2; ++i)
    std::this_thread::sleep_for(10ms);
  Conn fresh(l.s->port());
  EXPECT_EQ(fresh.Do(Req("GET", "/cache")).status, 200);

  // Every line the server wrote is such a line, of the one episode.
  std::vector<int> all = waits();
  EXPECT_EQ(all.size(), LogLines(l.s->Stderr()).size());
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i], all[i - 1]);
}

// Twice as many clients as descriptors, each served and then idle: every
// newcomer is served, the longest idle connections are closed to make
// room, and the server never runs out.
TEST(DescriptorLimit, IdleConnectionsGiveWayToNewOnesAtTheCap) {
  Limited l;
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 2 * kLimit; ++i) {
    conns.push_back(std::make_unique<Conn>(l.s->port()));
    conns.back()->SetTimeout(5s);
    Response r;
    try {
      r = conns.back()->Do(Req("GET", "/meta"));
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << "client " << i << " not served: " << e.what();
      break;
    }
    EXPECT_EQ(r.status, 200) << i;
  }
  // The first ones went; the newest are open and answer.
  EXPECT_TRUE(conns.front()->Closed());
  for (std::size_t i = conns.size() - 4; i < conns.size(); ++i)
    EXPECT_EQ(conns[i]->Do(Req("GET", "/cache")).status, 200) << i;
  EXPECT_FALSE(l.OutOfDescriptors());
}

// A request that finds no descriptor free is told to come again, whatever
// step it met the lack in; it never reads as "not found".
TEST(DescriptorLimit, ARequestWithoutADescriptorIsAnswered503) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string head, rest;  // the header without its end; what follows it
  };
  const Case cases[] = {
      {"GET of a file in the share", {}, "GET /disk/test/a.txt HTTP/1.1\r\nHost: x\r\n", "\r\n"},
      {"PUT of a new file",
       {},
       "PUT /disk/test/n.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n",
       "\r\nab"},
      {"GET of a page in development mode", {"-dev"}, "GET /a.txt HTTP/1.1\r\nHost: x\r\n", "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Limited l(c.args);
    std::vector<std::unique_ptr<Conn>> holders = l.FillWith(c.head);
    ASSERT_TRUE(l.OutOfDescriptors());
    holders.front()->Send(c.rest);
    Response r = holders.front()->Read();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.Get("Retry-After"), "1");
    holders.clear();
    // With descriptors free again the same request succeeds.
    Conn again(l.s->port());
    EXPECT_EQ(again.Do(c.head + c.rest).status / 100, 2);
  }
}

}  // namespace
}  // namespace e2e
