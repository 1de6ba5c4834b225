// Many clients at once on a few overlapping paths, files and the folders
// that hold them (PUT, MOVE, DELETE, COPY, MKCOL, GET): a reader sees a
// whole version that some PUT stored, or nothing, never an empty or
// partial file nobody wrote.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// A few seconds in the test command; TOLMFS_STRESS_SECONDS runs it longer.
std::chrono::milliseconds StressTime() {
  const char* s = std::getenv("TOLMFS_STRESS_SECONDS");
  int seconds = s != nullptr ? std::atoi(s) : 0;
  return std::chrono::milliseconds(seconds > 0 ? seconds * 1000 : 3000);
}

// The versions written so far. A version is recorded before its PUT is
// sent, so a reader that meets it always finds it here.
class Versions {
 public:
  void Add(const std::string& body) {
    std::lock_guard<std::mutex> hold(mu_);
    bodies_.insert(body);
  }
  bool Has(const std::string& body) const {
    std::lock_guard<std::mutex> hold(mu_);
    return bodies_.count(body) != 0;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> bodies_;
};

struct Tally {
  std::atomic<int> whole{0}, missing{0}, wrong{0};
  std::mutex mu;
  std::vector<std::string> faults;  // the first few, for the message
  void Fault(std::string what) {
    ++wrong;
    std::lock_guard<std::mutex> hold(mu);
    if (faults.size() < 10) faults.push_back(std::move(what));
  }
};

// Files with and without an extension (the type is sniffed), in both root
// folders, some inside a name that is a folder at times and a file at
// others. Bodies from a few bytes (kept in memory between GETs) to tens of
// KiB (sent with sendfile).
const std::vector<std::string> kPaths = {"/disk/test/a",       "/disk/test/d",  "/disk/test/d/x",
                                         "/disk/test/d/y.txt", "/disk/test2/d", "/disk/test2/d/x"};
const std::vector<std::size_t> kRepeats = {1, 4, 200, 3000};

void Client(int port, int id, std::chrono::steady_clock::time_point until, Versions& versions,
            Tally& tally) {
  std::mt19937 rnd(id);
  auto pick = [&](const auto& v) { return v[rnd() % v.size()]; };
  auto conn = std::make_unique<Conn>(port);
  for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
    const std::string path = pick(kPaths);
    const std::string other = pick(kPaths);
    const int op = int(rnd() % 9);
    std::string request;
    if (op < 2) {
      const std::string stamp = "v" + std::to_string(id) + "." + std::to_string(n) + ";";
      std::string body;
      for (std::size_t i = pick(kRepeats); i > 0; --i) body += stamp;
      versions.Add(body);
      request = Req("PUT", path, "", body);
    } else if (op < 5) {
      request = Req("GET", path);
    } else if (op < 7) {
      if (path == other) continue;
      request = Req(op == 5 ? "COPY" : "MOVE", path, "Destination: " + other + "\r\n");
    } else {
      request = Req(op == 7 ? "MKCOL" : "DELETE", path);
    }
    try {
      Response r = conn->Do(request);
      if (r.Get("Connection") == "close") conn = std::make_unique<Conn>(port);
      if (op < 2 || op >= 5) continue;
      // 405: a folder at the time, which has no content to send.
      if (r.status == 404 || r.status == 405) {
        ++tally.missing;
      } else if (r.status == 200 && !r.body.empty() && versions.Has(r.body)) {
        ++tally.whole;
      } else {
        tally.Fault("GET " + path + ": " + std::to_string(r.status) + ", " +
                    std::to_string(r.body.size()) + " bytes: " + r.body.substr(0, 40));
      }
    } catch (const std::exception& e) {
      tally.Fault(request.substr(0, request.find('\r')) + ": " + e.what());
      conn = std::make_unique<Conn>(port);
    }
  }
}

TEST(Stress, ReadersSeeAWholeVersionOrNothing) {
  TempDir dir;
  dir.Mkdir("web");
  dir.Mkdir("mod");
  Server server(dir.path());
  Versions versions;
  Tally tally;
  const auto until = std::chrono::steady_clock::now() + StressTime();
  std::vector<std::thread> clients;
  for (int id = 0; id < 32; ++id)
    clients.emplace_back([&, id] { Client(server.port(), id, until, versions, tally); });
  for (std::thread& t : clients) t.join();
  std::string faults;
  for (const std::string& f : tally.faults) faults += "\n  " + f;
  EXPECT_EQ(tally.wrong, 0) << faults;
  // Not vacuous: files were there to be read, and at times were not.
  EXPECT_GT(tally.whole, 0);
  EXPECT_GT(tally.missing, 0);
  std::printf("%d whole versions read, %d not there\n", tally.whole.load(), tally.missing.load());
}

}  // namespace
}  // namespace e2e
