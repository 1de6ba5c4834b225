// Locks in Redis, end to end: two instances over one folder sharing their
// locks, a lock outliving its instance's restart, Redis stopped or hanging
// mid-run (503 for what needs locks, reads served, nothing written, and
// recovery), the tokens' form, and the settings' errors. Each test starts
// a redis-server of its own on a free loopback port.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/redis_server.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kLockBody =
    "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
    "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>e2e</D:owner></D:lockinfo>";

// A working folder with a configuration folder and one shared folder.
struct SharedDir : TempDir {
  SharedDir() {
    Mkdir("config");
    Mkdir("web");
    Mkdir("mod");
    Write("shared/doc.txt", "original");
  }
  void Configure(std::string_view locks) const {
    Write("config/tolmfsd.toml", "listen = [\"127.0.0.1\"]\ntrace = false\n" + std::string(locks) +
                                     "[[share]]\nname = \"s\"\npath = \"shared\"\n");
  }
  std::string Shared(std::string_view rel) const { return path() + "/shared/" + std::string(rel); }
};

std::string locksIn(const testsupport::RedisServer& r) {
  return "locks = \"" + r.Url() + "\"\n";
}

Response lock(int port, std::string_view path,
              std::string_view headers = "Timeout: Second-600\r\n") {
  Conn c(port);
  return c.Do(Req("LOCK", path, headers, kLockBody));
}

Response put(int port, std::string_view path, std::string_view body, std::string token = "") {
  Conn c(port);
  std::string headers = token.empty() ? "" : "If: (<" + token + ">)\r\n";
  return c.Do(Req("PUT", path, headers, body));
}

class SharedLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::RedisServer::Available()) GTEST_SKIP() << "redis-server is not installed";
    // Append-only: what it holds survives its own restart.
    redis_ = std::make_unique<testsupport::RedisServer>(true);
    dir_.Configure(locksIn(*redis_));
  }
  SharedDir dir_;
  std::unique_ptr<testsupport::RedisServer> redis_;
};

TEST_F(SharedLocks, TwoInstancesOverOneFolderShareTheirLocks) {
  Server a(dir_.path()), b(dir_.path());
  Response locked = lock(a.port(), "/disk/s/doc.txt");
  ASSERT_EQ(locked.status, 200) << locked.raw;
  const std::string token = TokenOf(locked);

  EXPECT_EQ(put(b.port(), "/disk/s/doc.txt", "from b").status, 423);
  EXPECT_EQ(ReadFile(dir_.Shared("doc.txt")), "original");
  EXPECT_EQ(put(b.port(), "/disk/s/doc.txt", "from b", token).status, 201);
  EXPECT_EQ(ReadFile(dir_.Shared("doc.txt")), "from b");

  // Overlapping locks are refused across instances both ways; a refresh
  // and the unlock go through the other one.
  EXPECT_EQ(lock(b.port(), "/disk/s/doc.txt").status, 423);
  Response folder = lock(b.port(), "/disk/s/", "Depth: infinity\r\n");
  EXPECT_EQ(folder.status, 423);
  Conn c(b.port());
  Response refreshed =
      c.Do(Req("LOCK", "/disk/s/doc.txt", "If: (<" + token + ">)\r\nTimeout: Second-60\r\n"));
  EXPECT_EQ(refreshed.status, 200);
  EXPECT_NE(refreshed.body.find("<D:timeout>Second-60</D:timeout>"), std::string::npos);
  EXPECT_EQ(c.Do(Req("UNLOCK", "/disk/s/doc.txt", "Lock-Token: <" + token + ">\r\n")).status, 204);
  EXPECT_EQ(put(a.port(), "/disk/s/doc.txt", "from a").status, 201);

  // A folder locked on b holds a member's writer on a off.
  Response tree = lock(b.port(), "/disk/s/", "Depth: infinity\r\n");
  ASSERT_EQ(tree.status, 200);
  EXPECT_EQ(put(a.port(), "/disk/s/new.txt", "x").status, 423);
  EXPECT_FALSE(fs::exists(dir_.Shared("new.txt")));
  EXPECT_EQ(put(a.port(), "/disk/s/new.txt", "x", TokenOf(tree)).status, 201);
}

TEST_F(SharedLocks, ALockOutlivesItsInstancesRestart) {
  auto a = std::make_unique<Server>(dir_.path());
  const int port = a->port();
  Response locked = lock(port, "/disk/s/doc.txt");
  ASSERT_EQ(locked.status, 200);
  const std::string token = TokenOf(locked);
  // Killed, not stopped: nothing of it says goodbye.
  a.reset();
  Server again(dir_.path(), {"-p", std::to_string(port)}, port);
  EXPECT_EQ(put(port, "/disk/s/doc.txt", "after").status, 423);
  EXPECT_EQ(put(port, "/disk/s/doc.txt", "after", token).status, 201);
  Conn c(port);
  EXPECT_EQ(c.Do(Req("UNLOCK", "/disk/s/doc.txt", "Lock-Token: <" + token + ">\r\n")).status, 204);
  EXPECT_EQ(put(port, "/disk/s/doc.txt", "free").status, 201);
}

TEST_F(SharedLocks, RedisGoneMidRunRefusesWritesServesReadsAndComesBack) {
  Server s(dir_.path());
  Response locked = lock(s.port(), "/disk/s/doc.txt");
  ASSERT_EQ(locked.status, 200);
  const std::string token = TokenOf(locked);
  const std::string why =
      ", ERROR: webdav: locks unavailable: redis 127.0.0.1:" + std::to_string(redis_->port()) +
      ": ";

  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {Req("PUT", "/disk/s/new.txt", "", "x"), 503},
      {Req("PUT", "/disk/s/doc.txt", "If: (<" + token + ">)\r\n", "x"), 503},
      {Req("DELETE", "/disk/s/doc.txt"), 503},
      {Req("MKCOL", "/disk/s/made/"), 503},
      {Req("COPY", "/disk/s/doc.txt", "Destination: /disk/s/copy.txt\r\n"), 503},
      {Req("MOVE", "/disk/s/doc.txt", "Destination: /disk/s/moved.txt\r\n"), 503},
      {Req("LOCK", "/disk/s/other.txt", "", kLockBody), 503},
      {Req("UNLOCK", "/disk/s/doc.txt", "Lock-Token: <" + token + ">\r\n"), 503},
      {Req("GET", "/disk/s/doc.txt"), 200},
      {Req("HEAD", "/disk/s/doc.txt"), 200},
      {Req("PROPFIND", "/disk/s/", "Depth: 1\r\n"), 207},
      {Req("OPTIONS", "/disk/s/doc.txt"), 200},
  };
  // Gone (connections refused), then hanging (accepted, never answered).
  for (bool hanging : {false, true}) {
    SCOPED_TRACE(hanging ? "hanging" : "gone");
    if (hanging) {
      redis_->Start();
      redis_->Pause();
      // Past the delay before the server is tried again, so that the first
      // request finds it hanging rather than the reason it was gone.
      std::this_thread::sleep_for(1s);
    } else {
      redis_->Stop();
    }
    const size_t logged = Lines(s.Stderr()).size();
    for (const Case& k : cases) {
      Conn c(s.port());
      Response r = c.Do(k.request, k.request.starts_with("HEAD"));
      EXPECT_EQ(r.status, k.status) << k.request;
      if (k.status == 503) {
        EXPECT_EQ(r.body, "Service Unavailable");
      }
    }
    // One line per request; each refusal says why.
    std::vector<std::string> lines = LogLines(s.WaitStderrLines(logged + std::size(cases)));
    ASSERT_EQ(lines.size(), logged + std::size(cases));
    // Each request's line, found by its method and path: lines of requests
    // served on different threads may come in either order.
    auto lineOf = [&](const std::string& request) {
      const std::string method = request.substr(0, request.find(' '));
      const size_t at = method.size() + 1;
      const std::string target = request.substr(at, request.find(' ', at) - at);
      const std::string head = "WEBDAV [" + method + "]: " + target;
      for (size_t j = logged; j < lines.size(); ++j)
        if (lines[j] == head + " " || lines[j].starts_with(head + ",")) return lines[j];
      return std::string("no line for ") + head;
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
      const std::string line = lineOf(cases[i].request);
      EXPECT_EQ(line.find(why) != std::string::npos, cases[i].status == 503) << line;
      if (cases[i].status == 503 && hanging) {
        EXPECT_TRUE(line.ends_with(": no reply within 1000 ms")) << line;
      }
    }
    // Nothing was written.
    EXPECT_EQ(ReadFile(dir_.Shared("doc.txt")), "original");
    for (const char* gone : {"new.txt", "made", "copy.txt", "moved.txt", "other.txt"})
      EXPECT_FALSE(fs::exists(dir_.Shared(gone))) << gone;
  }

  // Back: the lock is still there and in force, and writes go through once
  // what the hanging server may have done late (a hold of the PUT that
  // named the lock) is undone, which the server does by itself.
  redis_->Resume();
  auto until = std::chrono::steady_clock::now() + 10s;
  Response r;
  for (; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    r = put(s.port(), "/disk/s/doc.txt", "back");
    if (r.status != 503) break;
  }
  EXPECT_EQ(r.status, 423);
  for (; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    r = put(s.port(), "/disk/s/doc.txt", "back", token);
    if (r.status == 201) break;
  }
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(ReadFile(dir_.Shared("doc.txt")), "back");
  // Nor is anything left of the refused requests' temporary locks or of
  // the LOCK that timed out.
  for (const char* free : {"/disk/s/new.txt", "/disk/s/other.txt", "/disk/s/copy.txt"}) {
    for (; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      r = put(s.port(), free, "x");
      if (r.status == 201) break;
    }
    EXPECT_EQ(r.status, 201) << free;
  }
}

TEST_F(SharedLocks, AReloadKeepsTheLockManagerItStartedWith) {
  SharedDir d;
  d.Configure("");  // locks in memory
  Server s(d.path());
  Response locked = lock(s.port(), "/disk/s/doc.txt");
  ASSERT_EQ(locked.status, 200);
  // The LOCK's line is written after its answer: before the reload's.
  s.WaitStderrLines(1);
  d.Configure(locksIn(*redis_));
  kill(s.pid(), SIGHUP);
  std::vector<std::string> lines = LogLines(s.WaitStderrLines(3));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "config: locks take effect at the next start");
  EXPECT_EQ(lines[2], "config: reloaded ./config/tolmfsd.toml");
  // The lock is where it was: in memory, in force; nothing went to Redis.
  EXPECT_EQ(put(s.port(), "/disk/s/doc.txt", "x").status, 423);
  EXPECT_EQ(put(s.port(), "/disk/s/doc.txt", "x", TokenOf(locked)).status, 201);
  EXPECT_EQ(redis_->Cli("DBSIZE"), "0\n");
}

// Discovery in a listing, whose locks are read a folder at a time: each
// entry reports what a Depth 0 PROPFIND of it reports, with the locks in
// memory and in Redis.
class ListingDiscovery : public ::testing::TestWithParam<bool> {};

// href -> lockdiscovery of each response, the seconds left taken out.
std::map<std::string, std::string> discoveries(const std::string& body) {
  std::map<std::string, std::string> out;
  static const std::regex response("<D:response>.*?<D:href>([^<]*)</D:href>.*?</D:response>");
  static const std::regex discovery("<D:lockdiscovery>(.*?)</D:lockdiscovery>|<D:lockdiscovery/>");
  for (std::sregex_iterator r(body.begin(), body.end(), response), end; r != end; ++r) {
    const std::string whole = (*r)[0].str();
    std::smatch d;
    const std::string found = std::regex_search(whole, d, discovery) ? d[1].str() : "missing";
    out[(*r)[1].str()] = std::regex_replace(found, std::regex("Second-[0-9]+"), "Second-N");
  }
  return out;
}

TEST_P(ListingDiscovery, EachEntryReportsWhatItsOwnDiscoveryDoes) {
  std::unique_ptr<testsupport::RedisServer> redis;
  SharedDir dir;
  if (GetParam()) {
    if (!testsupport::RedisServer::Available()) GTEST_SKIP() << "redis-server is not installed";
    redis = std::make_unique<testsupport::RedisServer>();
    dir.Configure(locksIn(*redis));
  } else {
    dir.Configure("");
  }
  for (const char* f :
       {"d/a.txt", "d/b.txt", "d/sub/x.txt", "d/sub/y.txt", "d/sub2/w.txt", "d/z.txt", "e.txt"})
    dir.Write(std::string("shared/") + f, "x");
  Server srv(dir.path());
  for (const char* p :
       {"/disk/s/d/a.txt", "/disk/s/d/z.txt", "/disk/s/e.txt", "/disk/s/d/sub2/w.txt"})
    ASSERT_EQ(lock(srv.port(), p).status, 200) << p;
  ASSERT_EQ(lock(srv.port(), "/disk/s/d/sub", "Timeout: Second-600\r\nDepth: infinity\r\n").status,
            200);
  const std::string body =
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>"
      "<D:lockdiscovery/></D:prop></D:propfind>";
  for (const auto& [depth, locked] :
       std::vector<std::pair<std::string, size_t>>{{"1", 3}, {"infinity", 6}}) {
    SCOPED_TRACE(depth);
    Conn c(srv.port());
    Response listing = c.Do(Req("PROPFIND", "/disk/s/d/", "Depth: " + depth + "\r\n", body));
    ASSERT_EQ(listing.status, 207) << listing.raw;
    const auto all = discoveries(listing.body);
    size_t withLock = 0;
    for (const auto& [href, found] : all) {
      Response one = c.Do(Req("PROPFIND", href, "Depth: 0\r\n", body));
      ASSERT_EQ(one.status, 207) << href;
      EXPECT_EQ(found, discoveries(one.body)[href]) << href;
      withLock += found.find("<D:activelock") != std::string::npos;
    }
    EXPECT_EQ(withLock, locked);
    EXPECT_EQ(all.size(), depth == "1" ? 6u : 9u);
  }
}

INSTANTIATE_TEST_SUITE_P(Managers, ListingDiscovery, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Redis" : "Memory"; });

TEST(LockTokens, UuidsWithAConfigurationFileNumbersWithout) {
  const std::regex uuid(
      "urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex number("[1-9][0-9]*");
  std::unique_ptr<testsupport::RedisServer> redis;
  if (testsupport::RedisServer::Available()) redis = std::make_unique<testsupport::RedisServer>();
  struct Case {
    const char* what;
    bool config;
    std::string locks;
    const std::regex* form;
    std::string key = "";  // a key the LOCK must have made in Redis
  };
  std::vector<Case> cases = {
      {"no configuration file", false, "", &number},
      {"a file, locks in memory by default", true, "", &uuid},
      {"a file, locks in memory", true, "locks = \"memory\"\n", &uuid},
  };
  if (redis) {
    cases.push_back({"a file, locks in Redis", true, locksIn(*redis), &uuid, "tolmfsd:roots"});
    cases.push_back({"a file, locks in Redis named in the [locks] table", true,
                     "[locks]\nstore = \"" + redis->Url() + "\"\nprefix = \"t:\"\n", &uuid,
                     "t:roots"});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SharedDir d;
    if (k.config) d.Configure(k.locks);
    Server s(d.path());
    const std::string path = k.config ? "/disk/s/doc.txt" : "/disk/test/a.txt";
    Response r = lock(s.port(), path);
    ASSERT_TRUE(r.status == 200 || r.status == 201) << r.raw;
    const std::string token = TokenOf(r);
    EXPECT_TRUE(std::regex_match(token, *k.form)) << token;
    if (!k.key.empty()) {
      EXPECT_EQ(redis->Cli("EXISTS " + k.key), "1\n") << k.key;
    }
    // The body names the same token, and it unlocks.
    EXPECT_NE(r.body.find("<D:href>" + token + "</D:href>"), std::string::npos);
    Conn c(s.port());
    EXPECT_EQ(c.Do(Req("UNLOCK", path, "Lock-Token: <" + token + ">\r\n")).status, 204);
  }
}

TEST(LockSettings, BadValuesEndStartUpWithOneLine) {
  const std::string f = "./config/tolmfsd.toml";
  const std::string use =
      " (use \"memory\", \"redis://127.0.0.1:6379/0\" or \"redis+unix:///run/redis/redis.sock\")\n";
  struct Case {
    std::string toml;
    std::string line;
  } cases[] = {
      {"locks = 6379\n", f + ":1:9: locks: expected a string or a table, got an integer\n"},
      {"locks = \"disk\"\n", f + ":1:9: locks \"disk\": not a URL" + use},
      {"locks = \"mysql://127.0.0.1/0\"\n",
       f + ":1:9: locks \"mysql://127.0.0.1/0\": the scheme must be redis:// or redis+unix://" +
           use},
      {"locks = \"redis://127.0.0.1:0/0\"\n",
       f + ":1:9: locks \"redis://127.0.0.1:0/0\": the port is not a number from 1 to 65535" + use},
      {"locks = \"redis://:pw@127.0.0.1/0\"\n",
       f + ":1:9: locks \"redis://:pw@127.0.0.1/0\": a user or password is not supported" + use},
      {"locks = \"redis+unix://run/redis.sock\"\n",
       f +
           ":1:9: locks \"redis+unix://run/redis.sock\": a Unix socket URL has no host "
           "(redis+unix:///path)" +
           use},
      {"locks_prefix = \"\"\n", f + ":1:16: locks_prefix: must not be empty\n"},
      {"[locks]\nstore = \"redis:/x\"\n",
       f + ":2:9: locks.store \"redis:/x\": the host is missing" + use},
      {"[locks]\nprefix = \"\"\n", f + ":2:10: locks.prefix: must not be empty\n"},
      {"[locks]\nbackend = \"redis\"\n", f + ":2:1: unknown setting \"locks.backend\"\n"},
      {"locks_prefix = [\"a\"]\n", f + ":1:16: locks_prefix: expected a string, got a list\n"},
  };
  for (const Case& k : cases) {
    SharedDir d;
    d.Write("config/tolmfsd.toml", k.toml);
    RunResult r = RunToExit(d.path(), {"-p", "0"});
    EXPECT_EQ(r.status, 1) << k.toml;
    EXPECT_EQ(r.err, k.line) << k.toml;
  }
}

}  // namespace
}  // namespace e2e
