// The configuration file: shares under their names, read-only shares, the
// listen addresses, the trace switch, the errors that end start-up, and
// reloading on SIGHUP while requests run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A working folder with a configuration folder, the built-in folders and
// three folders to share.
struct ConfDir : TempDir {
  ConfDir() {
    Write("web/index.html", "<p>hi</p>");
    Write("mod/readme.txt", "mod");
    Write("photos/cat.jpg", "meow");
    Write("photos/album/dog.jpg", "woof");
    Write("docs/readme.txt", "docs");
    Write("third/keep.txt", "kept");
    Mkdir("config");
  }
  // Writes the whole file each time, so the text passed in must be a complete configuration. The
  // reload tests call this again while a server runs and then send SIGHUP.
  void Configure(std::string_view toml) const { Write("config/tolmfsd.toml", toml); }
};

// Loopback only, the port from -p (which the harness chooses).
constexpr std::string_view kTwoShares = R"(listen = ["127.0.0.1"]
[[share]]
name = "photos"
path = "photos"
read_only = true
[[share]]
name = "docs"
path = "docs"
)";

// Every file below root with its content, to compare before and after.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // The map is keyed by relative path, so two snapshots compare equal with == whatever order the
  // iterator visits the entries in. Names, kinds and contents count; timestamps do not.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    // Folders get a marker in place of content, so a folder that was made or removed also shows up
    // as a difference, even an empty one.
    files[rel] = e.is_directory() ? "<dir>" : ReadFile(e.path().string());
  }
  return files;
}

// Plain text search for the literal tag, not XML parsing: it depends on the server writing the D:
// prefix exactly so. The results keep document order and duplicates.
std::vector<std::string> Hrefs(const std::string& body) {
  std::vector<std::string> out;
  for (size_t at = 0; (at = body.find("<D:href>", at)) != std::string::npos;) {
    // 8 is the length of "<D:href>", so at now points to the first character of the link, and the
    // next search starts beyond the tag just found.
    at += 8;
    out.push_back(body.substr(at, body.find('<', at) - at));
  }
  return out;
}

// Takes a copy so that callers can pass a temporary. The listing order is not part of what the
// tests promise, hence the sort before comparing.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Opens its own connection for each call. The status check does not stop the test, so on a failure
// the body still goes back and the caller's comparison reports it as well.
std::string Propfind(int port, std::string_view target, std::string_view depth = "1") {
  Conn c(port);
  Response r = c.Do(Req("PROPFIND", target, "Depth: " + std::string(depth) + "\r\n"));
  EXPECT_EQ(r.status, 207) << target;
  return r.body;
}

TEST(Config, SharesAreServedUnderTheirNamesInsteadOfTheBuiltIns) {
  ConfDir d;
  d.Configure(kTwoShares);
  Server s(d.path());
  // Depth 1 gives the folder itself and its direct children. Comparing the whole list shows both
  // that the two shares are there and that nothing else is.
  EXPECT_EQ(Sorted(Hrefs(Propfind(s.port(), "/disk/"))),
            (std::vector<std::string>{"/disk/", "/disk/docs/", "/disk/photos/"}));
  Conn c(s.port());
  EXPECT_EQ(c.Do(Req("GET", "/disk/photos/cat.jpg")).body, "meow");
  EXPECT_EQ(c.Do(Req("GET", "/disk/docs/readme.txt")).body, "docs");
  // With no share configured this target is served, as the lock timeout test relies on; naming
  // shares must take it away.
  EXPECT_EQ(c.Do(Req("GET", "/disk/test/index.html")).status, 404);
  EXPECT_EQ(c.Do(Req("PUT", "/disk/docs/new.txt", "", "new")).status, 201);
  // Looks on disk rather than through the server, which shows that the relative path "docs" was
  // resolved against the server's working folder.
  EXPECT_EQ(ReadFile(d.path() + "/docs/new.txt"), "new");
}

TEST(Config, ReadOnlyShareRefusesEveryChange) {
  ConfDir d;
  d.Configure(kTwoShares);
  Server s(d.path());
  // A lock taken before on the writable share, to try UNLOCK-like requests.
  const auto before = Snapshot(d.path() + "/photos");
  struct Case {
    std::string request;
  };
  const std::string lockBody =
      "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
      "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>";
  // Covers the read-only share as the target, as the source of a MOVE, which would remove the
  // file, and as the destination of COPY and MOVE. The LOCK of fresh.jpg names a file that does
  // not exist, and the UNLOCK carries a token that was never granted: both must still get 403, not
  // an answer about the file or the token.
  const Case cases[] = {
      {Req("PUT", "/disk/photos/cat.jpg", "", "overwritten")},
      {Req("PUT", "/disk/photos/new.jpg", "", "new")},
      {Req("DELETE", "/disk/photos/cat.jpg")},
      {Req("DELETE", "/disk/photos/album/")},
      {Req("MKCOL", "/disk/photos/made/")},
      {Req("PROPPATCH", "/disk/photos/cat.jpg", "",
           "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop>"
           "<x xmlns=\"urn:x\">1</x></D:prop></D:set></D:propertyupdate>")},
      {Req("LOCK", "/disk/photos/cat.jpg", "", lockBody)},
      {Req("LOCK", "/disk/photos/fresh.jpg", "", lockBody)},
      {Req("UNLOCK", "/disk/photos/cat.jpg", "Lock-Token: <opaquelocktoken:1>\r\n")},
      {Req("MOVE", "/disk/photos/cat.jpg", "Destination: /disk/docs/cat.jpg\r\n")},
      {Req("MOVE", "/disk/photos/cat.jpg", "Destination: /disk/photos/kitten.jpg\r\n")},
      {Req("COPY", "/disk/docs/readme.txt", "Destination: /disk/photos/readme.txt\r\n")},
      {Req("COPY", "/disk/photos/cat.jpg", "Destination: /disk/photos/cat2.jpg\r\n")},
      {Req("MOVE", "/disk/docs/readme.txt", "Destination: /disk/photos/readme.txt\r\n")},
  };
  for (const Case& k : cases) {
    // A new connection for each case, so that whatever a refused request does to its connection
    // cannot affect the next answer.
    Conn c(s.port());
    EXPECT_EQ(c.Do(k.request).status, 403) << k.request;
  }
  // The status alone would not reveal a request that was answered 403 after it had already changed
  // something.
  EXPECT_EQ(Snapshot(d.path() + "/photos"), before);
  // The refused MOVE out of docs must not have removed its source, which lies in the writable
  // share and so outside the snapshot.
  EXPECT_EQ(ReadFile(d.path() + "/docs/readme.txt"), "docs");

  // Reading, listing and copying out still work.
  Conn c(s.port());
  EXPECT_EQ(c.Do(Req("GET", "/disk/photos/cat.jpg")).status, 200);
  EXPECT_EQ(c.Do(Req("PROPFIND", "/disk/photos/", "Depth: 1\r\n")).status, 207);
  // A COPY only reads its source, so the read-only share may be one as long as the destination is
  // writable. The MOVE to the same destination was refused above.
  EXPECT_EQ(c.Do(Req("COPY", "/disk/photos/cat.jpg", "Destination: /disk/docs/cat.jpg\r\n")).status,
            201);
  EXPECT_EQ(ReadFile(d.path() + "/docs/cat.jpg"), "meow");
}

// Whether a TCP connection to ip:port is accepted.
bool Reaches(const char* ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  // Every failure counts as not reachable, whatever its cause. The connection is closed at once
  // without sending a request.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST(Config, ListensOnlyWhereTold) {
  ConfDir d;
  d.Configure(kTwoShares);
  Server s(d.path());
  EXPECT_TRUE(Reaches("127.0.0.1", s.port()));
  EXPECT_FALSE(Reaches("127.0.0.2", s.port()));

  // Two addresses, each with its own port.
  ConfDir d2;
  const int a = FreePort(), b = FreePort();
  d2.Configure("listen = [\"127.0.0.1:" + std::to_string(a) +
               "\", \"127.0.0.3:" + std::to_string(b) + "\"]\n");
  Server s2(d2.path(), {}, a);
  EXPECT_TRUE(Reaches("127.0.0.3", b));
  EXPECT_FALSE(Reaches("127.0.0.2", a));
  // Each port belongs to its own address; the list must not turn into every address on every port.
  EXPECT_FALSE(Reaches("127.0.0.1", b));
  EXPECT_EQ(s2.Stdout(),
            "Production mode enabled. Serving files from embedded filesystem.\n"
            "Starting static web server on 127.0.0.1:" +
                std::to_string(a) +
                "\nStarting static web server on 127.0.0.3:" + std::to_string(b) + "\n");
}

TEST(Config, TraceOffWritesNothingAndAnswersAlike) {
  ConfDir d;
  d.Configure(std::string(kTwoShares));
  Server on(d.path());
  ConfDir d2;
  // The switch has to come before the shares: in TOML a key written after a [[share]] header
  // belongs to that table, not to the top level.
  d2.Configure("trace = false\n" + std::string(kTwoShares));
  // The same files, the same times: the answers must match byte for byte.
  fs::remove_all(d2.path() + "/photos");
  fs::copy(d.path() + "/photos", d2.path() + "/photos",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // Times are set only after the copy is complete, because creating entries changes a folder's
  // modification time. The recursive iterator below does not visit the root, so the root gets its
  // time here.
  fs::last_write_time(d2.path() + "/photos", fs::last_write_time(d.path() + "/photos"));
  for (const auto& e : fs::recursive_directory_iterator(d.path() + "/photos"))
    fs::last_write_time(
        d2.path() + "/photos/" + fs::relative(e.path(), d.path() + "/photos").string(),
        fs::last_write_time(e.path()));
  Server off(d2.path());
  // The start-up lines are printed even with the trace off, so they are the baseline that the
  // output must still equal after the requests.
  const std::string startup = off.Stdout();
  const std::string requests[] = {
      Req("PROPFIND", "/disk/photos/", "Depth: infinity\r\n"),
      Req("GET", "/disk/photos/cat.jpg"),
      Req("GET", "/disk/photos/missing.jpg"),
  };
  for (const std::string& req : requests) {
    Conn a(on.port()), b(off.port());
    Response ra = a.Do(req), rb = b.Do(req);
    EXPECT_EQ(ra.status, rb.status) << req;
    EXPECT_EQ(ra.body, rb.body) << req;
  }
  // One line on standard error for each of the three requests. As a trace comes out before its
  // request lines, any trace would be on standard output by now; comparing earlier could pass
  // merely because nothing had been written yet.
  off.WaitStderrLines(3);
  EXPECT_EQ(off.Stdout(), startup);
  // A batch's trace is written before its request lines.
  on.WaitStderrLines(3);
  // The first configuration has no trace key, so this shows that the trace is on by default and
  // that the comparison above was not between two silent servers.
  EXPECT_NE(on.Stdout().find("Stat called to /photos/cat.jpg"), std::string::npos);
}

TEST(Config, BadFilesEndStartUpWithOneLine) {
  // A port someone else holds, for the bind failure.
  int held = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one and getsockname reads it back. The socket
  // remains open until all cases have run, which keeps the port taken.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(held, 1), 0);
  socklen_t len = sizeof a;
  getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string heldPort = std::to_string(ntohs(a.sin_port));

  // Messages start with file:line:column, counted from 1. A wrong value is reported where the
  // value begins: in "trace = 1" it follows eight characters, hence 1:9. An unknown setting is
  // reported at its key, a missing name or path at its [[share]] header, and a repeated name at
  // the second share.
  const std::string f = "./config/tolmfsd.toml";
  struct Case {
    std::string toml;
    std::string line;  // what standard error holds, whole
  };
  const Case cases[] = {
      {"trace = \n", f + ":1:9: Error while parsing key-value pair: expected value, saw '\\n'\n"},
      {"trace = 1\n", f + ":1:9: trace: expected true or false, got an integer\n"},
      {"\nverbose = true\n", f + ":2:1: unknown setting \"verbose\"\n"},
      {"[tls]\ncert = \"c.pem\"\nchain = \"x\"\n", f + ":3:1: unknown setting \"tls.chain\"\n"},
      {"listen = \"127.0.0.1:9000\"\n", f + ":1:10: listen: expected a list, got a string\n"},
      {"listen = [\"localhost:80\"]\n",
       f + ":1:11: listen: address \"localhost:80\" does not parse (use \"127.0.0.1:9000\" or "
           "\"[::1]:9000\")\n"},
      {"listen = [\"127.0.0.1:70000\"]\n",
       f + ":1:11: listen: address \"127.0.0.1:70000\" does not parse (use \"127.0.0.1:9000\" or "
           "\"[::1]:9000\")\n"},
      {"listen = [\"127.0.0.1:" + heldPort + "\"]\n",
       "Error starting server: " + f + ":1:11: listen tcp 127.0.0.1:" + heldPort +
           ": bind: address already in use\n"},
      {"[[share]]\nname = \"x\"\npath = \"nowhere\"\n",
       f + ":3:8: share \"x\": path DIR/nowhere: no such file or directory\n"},
      {"[[share]]\nname = \"x\"\npath = \"web/index.html\"\n",
       f + ":3:8: share \"x\": path DIR/web/index.html: not a folder\n"},
      {"[[share]]\nname = \"x\"\npath = \"web\"\n[[share]]\nname = \"x\"\npath = \"mod\"\n",
       f + ":5:8: share.name \"x\": two shares have this name\n"},
      {"[[share]]\nname = \"..\"\npath = \"web\"\n",
       f + ":2:8: share.name \"..\": must be one path segment (not empty, no \"/\", not \".\" or "
           "\"..\")\n"},
      {"[[share]]\nname = \"a/b\"\npath = \"web\"\n",
       f + ":2:8: share.name \"a/b\": must be one path segment (not empty, no \"/\", not \".\" or "
           "\"..\")\n"},
      {"[[share]]\npath = \"web\"\n", f + ":1:1: share: name is missing\n"},
      {"[[share]]\nname = \"x\"\n", f + ":1:1: share \"x\": path is missing\n"},
      {"[[share]]\nname = \"x\"\npath = \"web\"\nread_only = \"yes\"\n",
       f + ":4:13: share.read_only: expected true or false, got a string\n"},
      {"[locks]\nmax_timeout = 0\n",
       f + ":2:15: locks.max_timeout: 0 is outside 1 to 4294967295\n"},
      {"[locks]\nmax_timeout = \"1h\"\n",
       f + ":2:15: locks.max_timeout: expected an integer, got a string\n"},
      {"[locks]\nmax_count = 5\n", f + ":2:1: unknown setting \"locks.max_count\"\n"},
      {"[limits]\nidle_timeout = 0\n",
       f + ":2:16: limits.idle_timeout: 0 is outside 1 to 4294967295\n"},
      {"[limits]\nheader_budget = -1\n",
       f + ":2:17: limits.header_budget: -1 is outside 0 to 1000000000000\n"},
      {"[limits]\nbody_min_rate = 1.5\n",
       f + ":2:17: limits.body_min_rate: expected an integer, got a number\n"},
      {"[limits]\nmax_requests = 5\n", f + ":2:1: unknown setting \"limits.max_requests\"\n"},
  };
  for (const Case& k : cases) {
    ConfDir d;
    d.Configure(k.toml);
    RunResult r = RunToExit(d.path(), {"-p", "0"});
    std::string want = k.line;
    // DIR stands for the test's own folder, which is known only at run time. The canonical form is
    // used because the message shows the resolved path. Only the first occurrence is replaced, so
    // a case may hold one at most.
    if (auto at = want.find("DIR"); at != std::string::npos)
      want.replace(at, 3, fs::canonical(d.path()).string());
    EXPECT_EQ(r.status, 1) << k.toml;
    EXPECT_EQ(r.err, want) << k.toml;
    // No "Starting static web server" line may appear, not even when the file is valid and only
    // the bind fails.
    EXPECT_EQ(r.out, "Production mode enabled. Serving files from embedded filesystem.\n")
        << k.toml;
  }
  close(held);
}

TEST(Config, LocksAreGrantedNoLongerThanMaxTimeout) {
  const std::string lockinfo =
      "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype></D:lockinfo>";
  struct Case {
    std::string timeout, shown;
  };
  // With a limit of 600, a request without the header, one for Infinite and one for 86400 seconds
  // all get 600, while 30 lies below the limit and is granted as asked.
  const Case cases[] = {
      {"", "Second-600"},
      {"Timeout: Infinite\r\n", "Second-600"},
      {"Timeout: Second-86400\r\n", "Second-600"},
      {"Timeout: Second-30\r\n", "Second-30"},
  };
  ConfDir d;
  d.Configure("[locks]\nmax_timeout = 600\n");
  Server s(d.path());
  Conn c(s.port());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.timeout);
    Response r = c.Do(Req("LOCK", "/disk/test/index.html", k.timeout, lockinfo));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<D:timeout>" + k.shown + "</D:timeout>"), std::string::npos) << r.body;
    // Each lock is released before the next case, since an exclusive lock left in place would make
    // the next LOCK on the same file fail.
    EXPECT_EQ(
        c.Do(Req("UNLOCK", "/disk/test/index.html", "Lock-Token: <" + TokenOf(r) + ">\r\n")).status,
        204);
  }
  // Without the setting, what the client asks for.
  ConfDir open;
  open.Configure("trace = true\n");
  Server t(open.path());
  Conn o(t.port());
  Response r = o.Do(Req("LOCK", "/disk/test/index.html", "Timeout: Infinite\r\n", lockinfo));
  EXPECT_NE(r.body.find("<D:timeout>Infinite</D:timeout>"), std::string::npos) << r.body;
}

TEST(Config, LimitsAreTheTransportsOwn) {
  ConfDir d;
  d.Configure("[limits]\nidle_timeout = 1\nmax_uploads = 1\n");
  Server s(d.path());
  Conn idle(s.port());
  // This connection goes idle after its answer; its second runs while the uploads below are tried,
  // and the end of it is checked after them.
  EXPECT_EQ(idle.Do(Req("GET", "/meta")).status, 200);
  // One body to come at a time: the second waits for its 100 Continue in vain.
  const std::string upload =
      "PUT /disk/test/u.txt HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Content-Length: 4\r\n\r\n";
  Conn first(s.port());
  first.Send(upload);
  // Reading the 100 first makes the order certain: the first upload holds the only place before
  // the second one asks.
  EXPECT_EQ(first.Read().status, 100);
  Conn second(s.port());
  second.Send(upload);
  Response refused = second.Read();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Get("Retry-After"), "1");
  // Four bytes, as Content-Length announced. The refusal of the second upload must not have
  // disturbed the one already admitted.
  first.Send("done");
  EXPECT_EQ(first.Read().status, 201);
  // Idle for a second, then closed.
  EXPECT_TRUE(idle.Closed(10s));

  // Without the table, the transport's defaults.
  ConfDir plain;
  plain.Configure("trace = true\n");
  Server t(plain.path());
  Conn kept(t.port());
  EXPECT_EQ(kept.Do(Req("GET", "/meta")).status, 200);
  // Waits well past the one second that closed the other connection, then uses the same connection
  // again to show that it is still served.
  EXPECT_FALSE(kept.Closed(2500ms));
  EXPECT_EQ(kept.Do(Req("GET", "/meta")).status, 200);
}

// A connection that takes its answer slowly: a small receive buffer, so
// that the server is still writing when the test looks away.
struct SlowConn : Conn {
  explicit SlowConn(int port) : Conn(port) {
    // 65,536 bytes, so that little of the answer fits on the client's side and the server has to
    // wait for it to be read.
    int size = 64 << 10;
    setsockopt(fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
};

// The body of a chunked answer as it was read.
std::string Dechunk(std::string_view raw) {
  std::string out;
  while (!raw.empty()) {
    size_t eol = raw.find("\r\n");
    // The size line is hexadecimal. For "5\r\nhello\r\n0\r\n\r\n" eol is 1 and n is 5: "hello" is
    // copied from offset 3, 10 characters are dropped, and the size 0 that follows ends the loop.
    // The input must start at a size line and hold whole chunks, so callers first read up to the
    // final chunk.
    size_t n = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
    if (n == 0) break;
    out.append(raw.substr(eol + 2, n));
    raw.remove_prefix(eol + 2 + n + 2);
  }
  return out;
}

TEST(Config, ReloadChangesSharesWhileRequestsRun) {
  ConfDir d;
  // A big file and a deep tree on the share that stays.
  const size_t big = 64 << 20;
  d.Write("third/big.bin", std::string(big, 'b'));
  for (int i = 0; i < 3000; ++i) {
    // The third share gets ten folders of 300 files each; the docs share gets the first 1,000
    // files in a single folder. The counts at the end of the test depend on these numbers.
    d.Write("third/tree/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt", "x");
    if (i < 1000) d.Write("docs/tree/f" + std::to_string(i) + ".txt", "x");
  }
  // The part common to both configurations. Only the share appended after it differs, so "third"
  // is the same before and after the reload.
  const std::string shares =
      "listen = [\"127.0.0.1\"]\ntrace = false\n"
      "[[share]]\nname = \"third\"\npath = \"third\"\n";
  d.Configure(shares + "[[share]]\nname = \"docs\"\npath = \"docs\"\n");
  Server s(d.path());

  Conn get(s.port());
  get.Send(Req("GET", "/disk/third/big.bin"));
  std::string getHead;
  size_t got = 0;
  // Returning false ends the reading for now: after about 1 MiB of 64 the rest stays unread, so
  // the answer is still under way when the signal comes. StreamMore picks it up later.
  get.Stream(&getHead, [&](std::string_view piece) {
    got += piece.size();
    return got < (1 << 20);
  });
  // A walk of the share that stays, and one of the share that goes.
  SlowConn walk(s.port()), gone(s.port());
  walk.Send(Req("PROPFIND", "/disk/third/", "Depth: infinity\r\n"));
  gone.Send(Req("PROPFIND", "/disk/docs/", "Depth: infinity\r\n"));
  std::string walkHead, walkBody, goneHead, goneBody;
  walk.Stream(&walkHead, [&](std::string_view piece) {
    walkBody.append(piece);
    return walkBody.size() < 4096;
  });
  gone.Stream(&goneHead, [&](std::string_view piece) {
    goneBody.append(piece);
    return goneBody.size() < 4096;
  });

  // docs goes, photos comes.
  d.Configure(shares + "[[share]]\nname = \"photos\"\npath = \"photos\"\n");
  // Sent only after all three answers have begun, so each of those requests started under the old
  // configuration.
  kill(s.pid(), SIGHUP);
  bool applied = false;
  // Polls for up to about two seconds, because the reload happens in the server some time after
  // kill returns.
  for (int i = 0; i < 200 && !applied; ++i) {
    applied = s.Stderr().find("config: reloaded") != std::string::npos;
    if (!applied) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(applied) << s.Stderr();
  EXPECT_EQ(Sorted(Hrefs(Propfind(s.port(), "/disk/"))),
            (std::vector<std::string>{"/disk/", "/disk/photos/", "/disk/third/"}));
  {
    Conn c(s.port());
    EXPECT_EQ(c.Do(Req("GET", "/disk/photos/cat.jpg")).body, "meow");
    // The folder is still on disk and the old walk of it is not finished, yet a new request must
    // no longer find the share.
    EXPECT_EQ(c.Do(Req("GET", "/disk/docs/readme.txt")).status, 404);
  }

  // Both running answers end whole.
  get.StreamMore([&](std::string_view piece) {
    got += piece.size();
    return got < big;
  });
  EXPECT_EQ(got, big);
  walk.StreamMore([&](std::string_view piece) {
    walkBody.append(piece);
    // The zero-size chunk with the line break that ends the chunk before it marks the end of the
    // answer. Testing for it is needed because the connection stays open and gives no other sign.
    return !walkBody.ends_with("\r\n0\r\n\r\n");
  });
  const std::string doc = Dechunk(walkBody);
  // The folder, tree/, ten folders, 3,000 files, keep.txt and big.bin.
  EXPECT_EQ(Hrefs(doc).size(), 1u + 1 + 10 + 3000 + 2);
  EXPECT_TRUE(doc.ends_with("</D:multistatus>"));
  // The walk that began on the removed share sees it to the end.
  gone.StreamMore([&](std::string_view piece) {
    goneBody.append(piece);
    return !goneBody.ends_with("\r\n0\r\n\r\n");
  });
  const std::string goneDoc = Dechunk(goneBody);
  // The folder, readme.txt, tree/ and its 1,000 files: 1,003 entries.
  EXPECT_EQ(Hrefs(goneDoc).size(), 1u + 1 + 1 + 1000);
  // A multistatus answer carries a status for single entries too, so the count alone would not
  // show files reported as missing halfway through the walk.
  EXPECT_EQ(goneDoc.find("404 Not Found"), std::string::npos);
}

TEST(Config, BrokenFileOnReloadKeepsTheRunningShares) {
  ConfDir d;
  d.Configure(kTwoShares);
  Server s(d.path());
  d.Configure(std::string(kTwoShares) + "[[share]]\nname = \"third\"\npath = \"missing\"\n");
  kill(s.pid(), SIGHUP);
  std::string log = s.WaitStderrLines(1);
  std::vector<std::string> lines = LogLines(log);
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_EQ(lines[0],
            "config: reload failed, the running configuration stays: "
            "./config/tolmfsd.toml:11:8: share \"third\": path " +
                fs::canonical(d.path()).string() + "/missing: no such file or directory");
  // The new file fails as a whole: the shares are exactly those from before.
  EXPECT_EQ(Sorted(Hrefs(Propfind(s.port(), "/disk/"))),
            (std::vector<std::string>{"/disk/", "/disk/docs/", "/disk/photos/"}));
}

// Sends SIGHUP and waits for the n-th "config: reloaded" line.
void Reload(const Server& s, int n) {
  // n counts from the start of the server, not from this call, so a test passes 1, then 2. A
  // number already reached would return at once, before the new file is in use. It gives up after
  // about three seconds, and FAIL leaves only this helper, not the test that called it.
  kill(s.pid(), SIGHUP);
  for (int i = 0; i < 300; ++i) {
    const std::string err = s.Stderr();
    int seen = 0;
    for (size_t at = 0; (at = err.find("config: reloaded", at)) != std::string::npos; ++at) ++seen;
    if (seen >= n) return;
    std::this_thread::sleep_for(10ms);
  }
  FAIL() << "no reload: " << s.Stderr();
}

TEST(Config, LocksOfARemovedShareGoWithIt) {
  ConfDir d;
  d.Configure(kTwoShares);
  Server s(d.path());
  const std::string lock =
      Req("LOCK", "/disk/docs/readme.txt", "Timeout: Second-3600\r\n",
          "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
          "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>");
  Conn c(s.port());
  ASSERT_EQ(c.Do(lock).status, 200);
  // Shows that the lock really holds: a PUT without its token is refused. Otherwise the success at
  // the end would prove nothing.
  EXPECT_EQ(c.Do(Req("PUT", "/disk/docs/readme.txt", "", "other")).status, 423);
  // Gone, then back: the lock did not survive the gap.
  d.Configure("listen = [\"127.0.0.1\"]\n[[share]]\nname = \"photos\"\npath = \"photos\"\n");
  // Has to finish before the file is written again. If the server read only the second version,
  // docs would never have been gone and the lock could rightly remain.
  Reload(s, 1);
  d.Configure(kTwoShares);
  Reload(s, 2);
  // The same PUT without a token, on the same connection, now passes although the lock was granted
  // for an hour, so it cannot simply have expired.
  EXPECT_EQ(c.Do(Req("PUT", "/disk/docs/readme.txt", "", "other")).status, 201);
  EXPECT_EQ(ReadFile(d.path() + "/docs/readme.txt"), "other");
}

}  // namespace
}  // namespace e2e
