// Locking over the real binary: LOCK (creation, refresh, Depth, Timeout,
// the lock description body) and UNLOCK.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The default owner that LockInfo sends. Tests hand the same constant to Description, so a body
// comparison also proves that the owner came back unchanged.
const std::string kOwner = "<D:href>mailto:me@example.org</D:href>";

// Builds a LOCK body. The owner goes in unescaped, so a caller must pass well-formed XML, with a
// literal ampersand written as &amp;. An empty body is a different request: the server then takes
// the LOCK as a refresh and looks for an If header.
std::string LockInfo(std::string_view scope = "exclusive", std::string_view type = "write",
                     std::string_view owner = kOwner) {
  return "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:" +
         std::string(scope) + "/></D:lockscope><D:locktype><D:" + std::string(type) +
         "/></D:locktype><D:owner>" + std::string(owner) + "</D:owner></D:lockinfo>";
}

// The exact body expected for an exclusive write lock, tabs and line breaks included, with no
// newline at the end. The arguments are inserted as given, so a root with markup characters has to
// be passed already escaped. Tests compare the whole string, so a change in the server's layout
// shows up here.
std::string Description(std::string_view depth, std::string_view owner, std::string_view timeout,
                        std::string_view token, std::string_view root) {
  std::ostringstream b;
  b << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    << "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>\n"
    << "\t<D:locktype><D:write/></D:locktype>\n"
    << "\t<D:lockscope><D:exclusive/></D:lockscope>\n"
    << "\t<D:depth>" << depth << "</D:depth>\n"
    << "\t<D:owner>" << owner << "</D:owner>\n"
    << "\t<D:timeout>" << timeout << "</D:timeout>\n"
    << "\t<D:locktoken><D:href>" << token << "</D:href></D:locktoken>\n"
    << "\t<D:lockroot><D:href>" << root << "</D:href></D:lockroot>\n"
    << "</D:activelock></D:lockdiscovery></D:prop>";
  return b.str();
}

class Locks : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("web/file.txt", "content");
    dir_.Mkdir("web/folder");
    dir_.Write("web/folder/member.txt", "m");
    dir_.Mkdir("mod");
    // The clock is read on both sides of the start because the Server constructor returns once the
    // port answers, so the start-up second lies between the two readings. With readings of 1000
    // and 1001, the first token may be 1001 or 1002.
    startSecond_ = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    server_ = std::make_unique<Server>(dir_.path());
    readySecond_ = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  }
  // Leaving out the body asks for a new exclusive write lock. A refresh needs an empty body, so it
  // must pass "" here or go through Req directly.
  Response Lock(Conn& c, std::string_view target, std::string_view headers = "",
                std::string_view body = LockInfo()) {
    return c.Do(Req("LOCK", target, headers, body));
  }
  // Waits for n lines because the server logs after it has answered. The wait can run out first,
  // so the result may hold fewer than n lines.
  std::vector<std::string> Log(size_t n) { return LogLines(server_->WaitStderrLines(n)); }

  // Declared before server_ and so destroyed after it: the process is killed before its folder is
  // removed.
  TempDir dir_;
  int64_t startSecond_ = 0, readySecond_ = 0;
  std::unique_ptr<Server> server_;
};

TEST_F(Locks, CreationAnswersAndTheDescriptionBody) {
  Conn c(server_->port());
  // A missing file in an existing folder is made, empty.
  Response made = Lock(c, "/disk/test/new.txt", "Timeout: Second-60\r\n");
  EXPECT_EQ(made.status, 201);
  EXPECT_EQ(made.Get("Content-Type"), "application/xml; charset=utf-8");
  // Without a Lock-Token header this is "", and the stoll below throws, which fails the test at
  // once.
  std::string token = TokenOf(made);
  // The first token of a run is the start-up second plus one.
  int64_t first = std::stoll(token);
  EXPECT_GE(first, startSecond_ + 1);
  EXPECT_LE(first, readySecond_ + 1);
  // The request had no Depth header, so the lock is reported with depth infinity, even on a plain
  // file.
  EXPECT_EQ(made.body, Description("infinity", kOwner, "Second-60", token, "/disk/test/new.txt"));
  EXPECT_TRUE(fs::is_regular_file(dir_.path() + "/web/new.txt"));
  EXPECT_EQ(fs::file_size(dir_.path() + "/web/new.txt"), 0u);

  // An existing file keeps its content; a collection is locked as it is.
  Response file = Lock(c, "/disk/test/file.txt", "Depth: 0\r\n");
  EXPECT_EQ(file.status, 200);
  // Tokens count up by one per lock made, and this is the second lock of the run. A lock added
  // above this line would shift the number.
  EXPECT_EQ(TokenOf(file), std::to_string(first + 1));
  EXPECT_EQ(file.body, Description("0", kOwner, "Infinite", TokenOf(file), "/disk/test/file.txt"));
  EXPECT_EQ(ReadFile(dir_.path() + "/web/file.txt"), "content");
  // Depth 0 keeps this lock on the collection itself. With infinity it would also cover o.txt,
  // which is locked next.
  EXPECT_EQ(Lock(c, "/disk/test2/", "Depth: 0\r\n").status, 200);

  // The owner comes back byte for byte, prefixes and white space included.
  const std::string owner = "\n  <x:who xmlns:x=\"urn:x\">Ann &amp; Bob</x:who>  ";
  Response own = Lock(c, "/disk/test2/o.txt", "", LockInfo("exclusive", "write", owner));
  EXPECT_EQ(own.status, 201);
  EXPECT_NE(own.body.find("\t<D:owner>" + owner + "</D:owner>\n"), std::string::npos) << own.body;

  // The root as received, decoded; escaped only for markup characters.
  Response odd = Lock(c, "/disk/test/a%20b%26c.txt");
  EXPECT_EQ(odd.status, 201);
  // %20 and %26 are decoded to a space and an ampersand; the space stays as it is and the
  // ampersand becomes &amp;.
  EXPECT_NE(odd.body.find("<D:lockroot><D:href>/disk/test/a b&amp;c.txt</D:href>"),
            std::string::npos)
      << odd.body;

  // Five LOCK requests were sent, and the first one's line is checked. A successful request's line
  // ends in a space where a failed one has ", ERROR: " and the reason.
  EXPECT_EQ(Log(5)[0], "WEBDAV [LOCK]: /disk/test/new.txt ");
}

TEST_F(Locks, Refusals) {
  struct Case {
    std::string name, target, headers, body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"depth one", "/disk/test/file.txt", "Depth: 1\r\n", LockInfo(), 400,
       "webdav: invalid depth"},
      {"depth word", "/disk/test/file.txt", "Depth: Infinity\r\n", LockInfo(), 400,
       "webdav: invalid depth"},
      {"shared", "/disk/test/file.txt", "", LockInfo("shared"), 501,
       "webdav: unsupported lock info"},
      {"not write", "/disk/test/file.txt", "", LockInfo("exclusive", "read"), 501,
       "webdav: unsupported lock info"},
      {"white space only", "/disk/test/file.txt", "", "  \n ", 400, "webdav: invalid lock info"},
      {"other root", "/disk/test/file.txt", "", "<a:propfind xmlns:a=\"DAV:\"/>", 400,
       "expected element type <lockinfo> but have <propfind>"},
      {"malformed", "/disk/test/file.txt", "", "<D:lockinfo xmlns:D=\"DAV:\">", 400,
       "XML syntax error on line 1: unexpected end of document"},
      {"refresh without If", "/disk/test/file.txt", "", "", 400, "webdav: invalid If header"},
      {"refresh malformed If", "/disk/test/file.txt", "If: <1>\r\n", "", 400,
       "webdav: invalid If header"},
      {"refresh with an entity tag", "/disk/test/file.txt", "If: ([\"x\"])\r\n", "", 400,
       "webdav: invalid lock token"},
      {"refresh with two tokens", "/disk/test/file.txt", "If: (<1> <2>)\r\n", "", 400,
       "webdav: invalid lock token"},
      {"refresh of no lock", "/disk/test/file.txt", "If: (<1>)\r\n", "", 412,
       "webdav: no such lock"},
      {"below a missing folder", "/disk/test/none/x.txt", "", LockInfo(), 500, ""},
      {"below an unknown root folder", "/disk/nope/x.txt", "", LockInfo(), 500,
       "file does not exist"},
      {"owner over 4 KiB", "/disk/test/big.txt", "",
       LockInfo("exclusive", "write", std::string(4097, 'o')), 413, "webdav: lock owner too large"},
  };
  Conn c(server_->port());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Response r = Lock(c, k.target, k.headers, k.body);
    EXPECT_EQ(r.status, k.status);
    EXPECT_FALSE(r.Has("Lock-Token"));
  }
  std::vector<std::string> log = Log(std::size(cases));
  ASSERT_EQ(log.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    if (cases[i].error.empty()) continue;
    EXPECT_EQ(log[i], "WEBDAV [LOCK]: " + cases[i].target + ", ERROR: " + cases[i].error);
  }
  // A failed creation leaves no lock: the same request fails the same way.
  EXPECT_EQ(Lock(c, "/disk/test/none/x.txt").status, 500);
  EXPECT_EQ(Lock(c, "/disk/nope/x.txt").status, 500);
  EXPECT_FALSE(fs::exists(dir_.path() + "/web/none"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/web/big.txt"));
}

TEST_F(Locks, Timeouts) {
  struct Case {
    std::string timeout;
    int status;
    std::string shown;
  };
  // The number must fit 32 bits: 4294967295 is accepted and 4294967296 is refused. The first entry
  // of a list decides, so "Second-5, Infinite" gives 5 seconds and "Second-x, Infinite" fails
  // despite its valid second entry. Outer white space and leading zeros are dropped, so "
  // Second-007 " is shown as Second-7.
  const Case cases[] = {
      {"Second-4294967295", 200, "Second-4294967295"},
      {"Second-4294967296", 400, ""},
      {"Infinite, Second-5", 200, "Infinite"},
      {"Second-5, Infinite", 200, "Second-5"},
      {" Second-007 ", 200, "Second-7"},
      {"Second-", 400, ""},
      {"second-5", 400, ""},
      {"Second-+5", 400, ""},
      {"infinite", 400, ""},
      {"Second-x, Infinite", 400, ""},
  };
  Conn c(server_->port());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.timeout);
    Response r = Lock(c, "/disk/test/file.txt", "Timeout: " + k.timeout + "\r\n");
    EXPECT_EQ(r.status, k.status);
    if (r.status != 200) continue;
    EXPECT_NE(r.body.find("<D:timeout>" + k.shown + "</D:timeout>"), std::string::npos) << r.body;
    // The lock is released so that the next case, on the same path, does not meet a 423.
    EXPECT_EQ(
        c.Do(Req("UNLOCK", "/disk/test/file.txt", "Lock-Token: <" + TokenOf(r) + ">\r\n")).status,
        204);
  }
  std::vector<std::string> log = Log(std::size(cases) + 7);
  EXPECT_EQ(log[2], "WEBDAV [LOCK]: /disk/test/file.txt, ERROR: webdav: invalid timeout");
}

TEST_F(Locks, RefreshKeepsTheLockAndReportsItsOwnRoot) {
  Conn c(server_->port());
  Response made = Lock(c, "/disk/test/folder/", "Timeout: Second-100\r\nDepth: 0\r\n");
  ASSERT_EQ(made.status, 200);
  std::string token = TokenOf(made);

  // Through another URL, without Timeout: the lock no longer expires, and
  // its stored, normalised root is shown.
  Response r = c.Do(Req("LOCK", "/disk/test2/", "If: (<" + token + ">)\r\n"));
  EXPECT_EQ(r.status, 200);
  // A refresh makes no new token, so the header is absent and the old token appears in the body
  // alone.
  EXPECT_FALSE(r.Has("Lock-Token"));
  EXPECT_EQ(r.Get("Content-Type"), "application/xml; charset=utf-8");
  // The root is that of the locked folder, not of the request's URL, and has lost the trailing
  // slash it was locked with. Depth 0 is kept, while the 100 seconds have become Infinite.
  EXPECT_EQ(r.body, Description("0", kOwner, "Infinite", token, "/disk/test/folder"));

  // A tag and Not in front of the token are allowed.
  Response tagged =
      c.Do(Req("LOCK", "/disk/test/file.txt",
               "Timeout: Second-9\r\nIf: <http://elsewhere/x> (Not <" + token + ">)\r\n"));
  EXPECT_EQ(tagged.status, 200);
  // The refresh sets the timeout anew, replacing the Infinite left by the previous one.
  EXPECT_NE(tagged.body.find("<D:timeout>Second-9</D:timeout>"), std::string::npos);
}

TEST_F(Locks, ConflictsAndExpiry) {
  Conn c(server_->port());
  Response member = Lock(c, "/disk/test/folder/member.txt");
  ASSERT_EQ(member.status, 200);
  EXPECT_EQ(Lock(c, "/disk/test/folder/member.txt").status, 423);
  EXPECT_EQ(Lock(c, "/disk/test/folder").status, 423);  // depth infinity over a locked member
  // With depth 0 the lock does not reach the members, so it can stand beside the one on
  // member.txt.
  Response zero = Lock(c, "/disk/test/folder", "Depth: 0\r\n");
  EXPECT_EQ(zero.status, 200);

  // Second-0 answers normally; the next request no longer sees the lock.
  Response brief = Lock(c, "/disk/test/file.txt", "Timeout: Second-0\r\n");
  EXPECT_EQ(brief.status, 200);
  EXPECT_NE(brief.body.find("<D:timeout>Second-0</D:timeout>"), std::string::npos);
  Response again = Lock(c, "/disk/test/file.txt");
  EXPECT_EQ(again.status, 200);
  // The expired token is unknown even though the path is locked again by now: the token decides,
  // not the path.
  EXPECT_EQ(
      c.Do(Req("UNLOCK", "/disk/test/file.txt", "Lock-Token: <" + TokenOf(brief) + ">\r\n")).status,
      409);

  std::vector<std::string> log = Log(7);
  EXPECT_EQ(log[1], "WEBDAV [LOCK]: /disk/test/folder/member.txt, ERROR: webdav: locked");
}

TEST_F(Locks, Unlock) {
  Conn c(server_->port());
  std::string token = TokenOf(Lock(c, "/disk/test/file.txt"));
  struct Case {
    std::string header;
    int status;
    std::string error;
  };
  // The order matters: the same token is released with 204 and then no longer known, 409. A
  // missing or badly bracketed token is 400, a well-formed unknown one 409. Tokens start near the
  // current Unix second, so 999 is never handed out.
  const Case cases[] = {
      {"", 400, "webdav: invalid lock token"},
      {"Lock-Token: " + token + "\r\n", 400, "webdav: invalid lock token"},
      {"Lock-Token: <\r\n", 400, "webdav: invalid lock token"},
      {"Lock-Token: <999>\r\n", 409, "webdav: no such lock"},
      // Through any URL of the endpoint.
      {"Lock-Token: <" + token + ">\r\n", 204, ""},
      {"Lock-Token: <" + token + ">\r\n", 409, "webdav: no such lock"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.header);
    Response r = c.Do(Req("UNLOCK", "/disk/test2/", k.header));
    EXPECT_EQ(r.status, k.status);
    if (k.status == 204) {
      EXPECT_EQ(r.body, "");
    }
  }
  std::vector<std::string> log = Log(1 + std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    std::string want = "WEBDAV [UNLOCK]: /disk/test2/";
    want += cases[i].error.empty() ? " " : ", ERROR: " + cases[i].error;
    EXPECT_EQ(log[i + 1], want);
  }
  // Released: the path can be locked again.
  EXPECT_EQ(Lock(c, "/disk/test/file.txt").status, 200);
}

}  // namespace
}  // namespace e2e
