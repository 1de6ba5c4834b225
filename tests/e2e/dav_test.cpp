// The WebDAV share over the real binary: dispatch, plain answers, the request
// log, OPTIONS, GET/HEAD/POST with entity tags, and PROPFIND.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <filesystem>
#include <regex>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The search resumes one character past each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int Count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

// Each test gets its own folder and its own server process, so files added or links made in one
// test never show up in another.
class Share : public ::testing::Test {
 protected:
  // The files are laid out before the server starts. The tests reach web/ as /disk/test and mod/
  // as /disk/test2, so web/ten.txt is asked for as /disk/test/ten.txt. Adding a file under web/
  // changes the entry counts that the PROPFIND walks expect.
  void SetUp() override {
    dir_.Write("web/ten.txt", "0123456789");
    dir_.Write("web/sub/a b&c.txt", "x");
    dir_.Write("web/sub/hello", "hello");
    dir_.Write("web/sub/empty", "");
    // There is no extension here, so a type of application/pdf can come only from the first bytes
    // of the content.
    dir_.Write("web/sub/doc", "%PDF-1.4 rest");
    // A lone E9 byte is not valid UTF-8. It tests how a name that is no proper text appears in an
    // href and in a display name.
    dir_.Write(std::string("web/sub/caf\xE9"), "e");
    dir_.Write("mod/m.txt", "m");
    dir_.Mkdir("config");
    server_ = std::make_unique<Server>(dir_.path());
  }
  // The request log lines written so far, prefix checked and removed.
  std::vector<std::string> Log(size_t n) { return LogLines(server_->WaitStderrLines(n)); }

  // Declared before server_, so it is destroyed after it: the process is gone before its folder is
  // removed.
  TempDir dir_;
  std::unique_ptr<Server> server_;
};

// One connection carries all five requests in turn, which fixes the order of the log lines
// compared at the end.
TEST_F(Share, DispatchAndRequestLog) {
  Conn c(server_->port());
  // Method names are case sensitive, so a lower-case get is an unknown method and not a GET.
  Response bad = c.Do(Req("get", "/disk/test/ten.txt"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Bad Request");
  EXPECT_EQ(bad.Get("Content-Type"), "text/plain; charset=utf-8");

  Response root = c.Do(Req("GET", "/disk/"));
  EXPECT_EQ(root.status, 405);
  EXPECT_EQ(root.body, "Method Not Allowed");
  EXPECT_EQ(c.Do(Req("GET", "/disk/test/")).status, 405);
  // The true tells Read that this answers a HEAD. Without it, Read would take a Content-Length at
  // its word and wait for bytes that never come.
  EXPECT_EQ(c.Do(Req("HEAD", "/disk/test"), true).status, 405);

  Response missing = c.Do(Req("GET", "/disk/nope/x?q=%41"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Not Found");

  // Waits for the fifth line, as an answer may arrive before its log line can be read. A request
  // logged without an error ends in a space after the target, and the target is logged as sent:
  // the query stays and %41 is not decoded.
  EXPECT_EQ(Log(5), (std::vector<std::string>{
                        "WEBDAV [get]: /disk/test/ten.txt, ERROR: webdav: unsupported method",
                        "WEBDAV [GET]: /disk/ ",
                        "WEBDAV [GET]: /disk/test/ ",
                        "WEBDAV [HEAD]: /disk/test ",
                        "WEBDAV [GET]: /disk/nope/x?q=%41, ERROR: file does not exist",
                    }));
}

// The target decodes to a name with a newline in it, followed by text that looks like a log entry
// of its own. The raw target may be logged as it is, since its newline is still %0a, but the error
// text quotes the decoded path and must show the newline as \x0a.
TEST_F(Share, LoggedValuesCannotForgeLines) {
  Conn c(server_->port());
  const std::string forged =
      "/disk/test/foo%0a2026/12/21%2000:00:00%20WEBDAV%20%5bDELETE%5d:%20/disk/test/everything";
  EXPECT_EQ(c.Do(Req("GET", forged)).status, 404);
  std::vector<std::string> log = Log(1);
  // A raw newline in the entry would split it in two, so the count is part of the test as well as
  // a guard for log[0].
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("WEBDAV [GET]: " + forged + ", ERROR: open ")) << log[0];
  EXPECT_NE(log[0].find(
                "/web/foo\\x0a2026/12/21 00:00:00 WEBDAV [DELETE]: /disk/test/everything: no such"),
            std::string::npos)
      << log[0];
  // Standard output is checked too: no line there may begin with the forged date.
  for (const std::string& line : Lines(server_->Stdout())) {
    EXPECT_FALSE(line.starts_with("2026/12/21 00:00:00")) << line;
  }
  // Shows that the name did reach standard output in escaped form, so the loop above did not pass
  // merely because nothing was printed.
  EXPECT_NE(server_->Stdout().find("/test/foo\\x0a2026/12/21"), std::string::npos);
}

// The Allow list depends on what the target is: nothing, a folder or a file. An unknown share is
// answered like a missing file, with 200 and the methods that could create something. GET, HEAD
// and POST are offered for files alone, and a folder gets no PUT.
TEST_F(Share, Options) {
  struct Case {
    std::string target, allow;
  };
  const Case cases[] = {
      {"/disk/test/missing.txt", "OPTIONS, LOCK, PUT, MKCOL"},
      {"/disk/nope/", "OPTIONS, LOCK, PUT, MKCOL"},
      {"/disk/", "OPTIONS, LOCK, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND"},
      {"/disk/test", "OPTIONS, LOCK, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND"},
      {"/disk/test/ten.txt",
       "OPTIONS, LOCK, GET, HEAD, POST, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND, PUT"},
  };
  Conn c(server_->port());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    Response r = c.Do(Req("OPTIONS", k.target));
    EXPECT_EQ(r.status, 200);
    // The whole string is compared, so the order of the methods counts as well.
    EXPECT_EQ(r.Get("Allow"), k.allow);
    EXPECT_EQ(r.body, "");
    // Header names leave in canonical capitalisation.
    EXPECT_NE(r.raw.find("\r\nDav: 1, 2\r\n"), std::string::npos) << r.raw;
    EXPECT_NE(r.raw.find("\r\nMs-Author-Via: DAV\r\n"), std::string::npos) << r.raw;
  }
}

// The expected tag is computed from the file's own time and size by ETagOf, not taken from an
// earlier answer, so a change in the server's tag format fails here.
TEST_F(Share, GetWithEntityTagAndConditions) {
  std::string file = dir_.path() + "/web/ten.txt";
  std::string tag = ETagOf(file);
  Conn c(server_->port());
  Response r = c.Do(Req("GET", "/disk/test/ten.txt"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
  // The raw text is searched because Get ignores case and would accept ETag as well as Etag.
  EXPECT_NE(r.raw.find("\r\nEtag: " + tag + "\r\n"), std::string::npos) << r.raw;
  EXPECT_TRUE(r.Has("Last-Modified"));
  EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Get("Accept-Ranges"), "bytes");

  // The same matching If-None-Match gives 304 for a GET but 412 for a POST, as only reading
  // methods may be told to use their cached copy.
  EXPECT_EQ(c.Do(Req("GET", "/disk/test/ten.txt", "If-None-Match: " + tag + "\r\n")).status, 304);
  EXPECT_EQ(c.Do(Req("POST", "/disk/test/ten.txt", "If-None-Match: " + tag + "\r\n")).status, 412);
  EXPECT_EQ(c.Do(Req("GET", "/disk/test/ten.txt", "If-Match: \"other\"\r\n")).status, 412);
  EXPECT_EQ(c.Do(Req("GET", "/disk/test/ten.txt", "If-None-Match: \"other\"\r\n")).status, 200);

  // Both ends of a range are included: 2-4 of the ten bytes is three bytes, "234".
  Response range = c.Do(Req("GET", "/disk/test/ten.txt", "Range: bytes=2-4\r\n"));
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.Get("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(range.body, "234");
  Response head = c.Do(Req("HEAD", "/disk/test/ten.txt"), true);
  EXPECT_EQ(head.Get("Content-Length"), "10");
  // Read returns an empty body for a HEAD in any case. Body bytes sent by mistake would instead
  // come out at the front of the next answer, which the following GET would notice.
  EXPECT_EQ(head.body, "");
  // Keep-alive still lines up after HEAD.
  EXPECT_EQ(c.Do(Req("GET", "/disk/test2/m.txt")).body, "m");
}

TEST_F(Share, GetOfAFileOfSeveralGiB) {
  // A sparse file with markers; the answer is streamed and checked as it comes.
  const int64_t size = (int64_t(3) << 30) + 123;
  std::string file = dir_.path() + "/web/huge.bin";
  int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Extending the file this way leaves a hole that reads as zeros, so on a file system with sparse
  // files the test needs hardly any disk space.
  ASSERT_EQ(ftruncate(fd, size), 0);
  // The first byte, the first offset past the signed 32-bit range, and the last byte.
  const std::pair<int64_t, char> marks[] = {{0, 'A'}, {int64_t(1) << 31, 'B'}, {size - 1, 'Z'}};
  for (auto [off, ch] : marks) ASSERT_EQ(pwrite(fd, &ch, 1, off), 1);
  close(fd);

  Conn c(server_->port());
  c.Send(Req("GET", "/disk/test/huge.bin"));
  std::string head;
  int64_t body = 0;
  std::string got;
  bool done = false;
  // Here body is the file offset at which the chunk starts, so a marker's place in the chunk is
  // its offset less body. With body at 2147483000 and a chunk of 1000 bytes, B is at index 648.
  c.Stream(&head, [&](std::string_view chunk) {
    for (auto [off, ch] : marks)
      if (off >= body && off < body + int64_t(chunk.size()))
        got.push_back(chunk[size_t(off - body)]);
    body += int64_t(chunk.size());
    // The connection stays open after the answer, so the stream has to be stopped by count.
    // Waiting for more would end in a timeout.
    done = body >= size;
    return !done;
  });
  EXPECT_NE(head.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos)
      << head;
  EXPECT_EQ(body, size);
  // The markers must arrive once each, in order and at their exact offsets.
  EXPECT_EQ(got, "ABZ");
}

// These two strings are compared byte for byte as parts of a whole answer, so even the repeated
// namespace declaration inside the lock entry matters.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
const std::string kLock =
    "<D:supportedlock><D:lockentry xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype></D:lockentry></D:supportedlock>";

// An empty depth sends no Depth header at all, which is a different request from any given depth.
// The status is stored only when a pointer is passed; callers without one judge the answer by its
// body.
std::string Propfind(Conn& c, const std::string& target, const std::string& depth,
                     const std::string& body = "", int* status = nullptr) {
  std::string headers = depth.empty() ? "" : "Depth: " + depth + "\r\n";
  Response r = c.Do(Req("PROPFIND", target, headers, body));
  if (status) *status = r.status;
  return r.body;
}

TEST_F(Share, PropfindShareRoot) {
  Conn c(server_->port());
  Response r = c.Do(Req("PROPFIND", "/disk/", "Depth: 0\r\n"));
  EXPECT_EQ(r.status, 207);
  EXPECT_EQ(r.Get("Content-Type"), "text/xml; charset=utf-8");
  // The time differs from run to run, so it is replaced with T before the rest is compared
  // exactly.
  std::string body =
      std::regex_replace(r.body, std::regex("<D:getlastmodified>[^<]*</D:getlastmodified>"),
                         "<D:getlastmodified>T</D:getlastmodified>");
  EXPECT_EQ(body, kDecl +
                      "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/disk/</D:href>"
                      "<D:propstat><D:prop>"
                      "<D:resourcetype><D:collection xmlns:D=\"DAV:\"/></D:resourcetype>"
                      "<D:displayname>/</D:displayname>"
                      "<D:getlastmodified>T</D:getlastmodified>" +
                      kLock +
                      "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
                      "</D:response></D:multistatus>");

  // Depth 1 adds the direct children: the root itself and the two shares make three. The href uses
  // the name of the share, such as test, while the display name is that of its folder, web.
  std::string depth1 = Propfind(c, "/disk/", "1");
  EXPECT_EQ(Count(depth1, "<D:response>"), 3);
  EXPECT_NE(depth1.find("<D:href>/disk/test/</D:href>"), std::string::npos);
  EXPECT_NE(depth1.find("<D:href>/disk/test2/</D:href>"), std::string::npos);
  EXPECT_NE(depth1.find("<D:displayname>web</D:displayname>"), std::string::npos);
  EXPECT_NE(depth1.find("<D:displayname>mod</D:displayname>"), std::string::npos);
  // Two PROPFIND requests were sent, so two lines are awaited, and the last has no error.
  EXPECT_EQ(Log(2).back(), "WEBDAV [PROPFIND]: /disk/ ");
}

TEST_F(Share, PropfindRequests) {
  Conn c(server_->port());
  // Asks for three properties of a folder, which has only a display name. The answer therefore
  // holds two propstat groups, the found one under 200 and the other two, empty, under 404.
  const std::string propBody =
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:getcontentlength/>"
      "<D:getetag/><D:displayname/></D:prop></D:propfind>";
  std::string prop = Propfind(c, "/disk/test/", "0", propBody);
  EXPECT_NE(
      prop.find("<D:propstat><D:prop><D:displayname>web</D:displayname></D:prop>"
                "<D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
                "<D:propstat><D:prop><D:getcontentlength></D:getcontentlength>"
                "<D:getetag></D:getetag></D:prop><D:status>HTTP/1.1 404 Not Found</D:status>"),
      std::string::npos)
      << prop;

  std::string tag = ETagOf(dir_.path() + "/web/ten.txt");
  // Without a body the server picks the properties itself. Lock discovery is not among them, and
  // it is left out rather than reported as missing.
  std::string all = Propfind(c, "/disk/test/ten.txt", "0");
  EXPECT_NE(all.find("<D:getetag>" + tag + "</D:getetag>"), std::string::npos) << all;
  EXPECT_NE(all.find("<D:getcontentlength>10</D:getcontentlength>"), std::string::npos);
  EXPECT_EQ(all.find("lockdiscovery"), std::string::npos);

  // Properties asked for by name must be answered even when absent, here with 404. The request
  // uses a default namespace in place of the D: prefix, and both forms have to be understood.
  std::string names =
      Propfind(c, "/disk/test/ten.txt", "0",
               "<propfind xmlns=\"DAV:\"><prop><lockdiscovery/><creationdate/></prop></propfind>");
  EXPECT_NE(names.find("<D:propstat><D:prop><D:lockdiscovery></D:lockdiscovery>"
                       "<D:creationdate></D:creationdate></D:prop>"
                       "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>"),
            std::string::npos)
      << names;

  // Escaping in hrefs and names, and content types by extension and by sniffing.
  std::string sub = Propfind(c, "/disk/test/sub", "1");
  // The target had no trailing slash, but the href of a folder ends in one.
  EXPECT_NE(sub.find("<D:href>/disk/test/sub/</D:href>"), std::string::npos);
  // Two escapings are stacked: the space becomes %20 for the URL, and the ampersand becomes &amp;
  // for the XML around it. The display name gets only the second.
  EXPECT_NE(sub.find("<D:href>/disk/test/sub/a%20b&amp;c.txt</D:href>"), std::string::npos) << sub;
  EXPECT_NE(sub.find("<D:displayname>a b&amp;c.txt</D:displayname>"), std::string::npos);
  EXPECT_NE(sub.find("<D:href>/disk/test/sub/caf%E9</D:href>"), std::string::npos);
  // The href can keep the odd byte as %E9, but XML text must be valid, so the display name shows
  // the replacement character U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_NE(sub.find("<D:displayname>caf\xEF\xBF\xBD</D:displayname>"), std::string::npos);
  // The name goes into the target as it is, so it must already be percent-encoded. The result is
  // empty when the answer holds no such element, which then fails the comparison.
  auto typeOf = [&](const std::string& name) {
    std::string one =
        Propfind(c, "/disk/test/sub/" + name, "0",
                 "<propfind xmlns=\"DAV:\"><prop><getcontenttype/></prop></propfind>");
    std::smatch m;
    std::regex_search(one, m, std::regex("<D:getcontenttype>([^<]*)</D:getcontenttype>"));
    return m.size() > 1 ? m[1].str() : "";
  };
  // The first three names have no extension, so their content decides, and an empty file counts as
  // text. The fourth goes by its .txt ending.
  EXPECT_EQ(typeOf("hello"), "text/plain; charset=utf-8");
  EXPECT_EQ(typeOf("empty"), "text/plain; charset=utf-8");
  EXPECT_EQ(typeOf("doc"), "application/pdf");
  EXPECT_EQ(typeOf("a%20b&c.txt"), "text/plain; charset=utf-8");
}

// Each refusal is checked twice, by its status and by the reason in the log, since most cases
// share the status 400 and only the reason tells them apart.
TEST_F(Share, PropfindRefusals) {
  Conn c(server_->port());
  struct Case {
    std::string target, depth, body;
    int status;
    std::string logged;  // the error in the log line
  };
  // Depth values are matched exactly, so a capitalised Infinity is refused. A body of blanks is
  // not the same as no body: it is read as XML and found invalid.
  const Case cases[] = {
      {"/disk/nope/", "0", "", 404, "file does not exist"},
      {"/disk/test/", "Infinity", "", 400, "webdav: invalid depth"},
      {"/disk/test/", "2", "", 400, "webdav: invalid depth"},
      {"/disk/test/", "0", "  \n", 400, "webdav: invalid propfind"},
      {"/disk/test/", "0", "<propfind xmlns=\"DAV:\"><prop></prop></propfind>", 400,
       "prop must not be empty"},
      {"/disk/test/", "0", "<foo xmlns=\"DAV:\"/>", 400,
       "expected element type <propfind> but have <foo>"},
      {"/disk/test/", "0", "<propfind/>", 400,
       "expected element <propfind> in name space DAV: but have no name space"},
      {"/disk/test/", "0", "<propfind xmlns=\"DAV:\"><allprop/><propname/></propfind>", 400,
       "webdav: invalid propfind"},
  };
  // Grows by one with each request, so that each pass waits for its own log line and back() cannot
  // be the line of the case before.
  size_t lines = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    int status = 0;
    std::string body = Propfind(c, k.target, k.depth, k.body, &status);
    EXPECT_EQ(status, k.status);
    lines++;
    auto log = Log(lines);
    ASSERT_EQ(log.size(), lines);
    EXPECT_EQ(log.back(), "WEBDAV [PROPFIND]: " + k.target + ", ERROR: " + k.logged);
  }
}

TEST_F(Share, PropfindWithoutDepthWalksEverything) {
  Conn c(server_->port());
  std::string all = Propfind(c, "/disk/test/", "");
  // web/, ten.txt, sub/ and its five files.
  EXPECT_EQ(Count(all, "<D:response>"), 8) << all;
  // A large answer goes out chunked to HTTP/1.1 clients.
  Response r = c.Do(Req("PROPFIND", "/disk/test/", ""));
  EXPECT_TRUE(r.chunked);
}

TEST_F(Share, ALinkToAnAncestorDoesNotLoop) {
  // The link in web/sub points to web itself, so a walk that followed it would go round through
  // sub/up/sub/up.
  ASSERT_EQ(symlink("..", (dir_.path() + "/web/sub/up").c_str()), 0);
  Conn c(server_->port());
  std::string all = Propfind(c, "/disk/test/", "");
  // As before, plus the link, reported once and without children.
  EXPECT_EQ(Count(all, "<D:response>"), 9) << all;
  // The link is reported as a folder, with a trailing slash, but nothing below it is listed.
  EXPECT_NE(all.find("<D:href>/disk/test/sub/up/</D:href>"), std::string::npos);
  EXPECT_EQ(all.find("/disk/test/sub/up/sub"), std::string::npos);
}

// This needs a server under another user, because root may read files whatever their permission
// bits say. The fixture starts its server as the test's own user, so the folder is built here by
// hand.
TEST(ShareAsUser, UnreadableEntriesAreLeftOutAndAnUnreadableTargetIsRefused) {
  TempDir dir;
  dir.Write("web/open.txt", "o");
  std::string secret = dir.Write("web/secret.txt", "s");
  std::string locked = dir.Write("web/locked/inner.txt", "i");
  dir.Write("mod/m.txt", "m");
  dir.Mkdir("config");
  ASSERT_EQ(chmod(secret.c_str(), 0), 0);
  // With no permissions on the folder its content cannot be listed. TempDir gives them back before
  // it deletes the tree.
  ASSERT_EQ(chmod((dir.path() + "/web/locked").c_str(), 0), 0);
  auto server = Server::AsNobody(dir.path());
  Conn c(server->port());

  int status = 0;
  std::string listing = Propfind(c, "/disk/test/", "1", "", &status);
  EXPECT_EQ(status, 207);
  EXPECT_NE(listing.find("<D:href>/disk/test/open.txt</D:href>"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("secret.txt"), std::string::npos);
  EXPECT_EQ(listing.find("locked"), std::string::npos);

  Response target = c.Do(Req("PROPFIND", "/disk/test/secret.txt", "Depth: 0\r\n"));
  // Unreadable children are dropped from a listing without an error, but an unreadable target is
  // refused. PROPFIND says 403 where GET says 404 for the same file, though both log the same
  // cause.
  EXPECT_EQ(target.status, 403);
  EXPECT_EQ(target.body, "Forbidden");
  EXPECT_EQ(c.Do(Req("GET", "/disk/test/secret.txt")).status, 404);

  auto log = LogLines(server->WaitStderrLines(3));
  ASSERT_EQ(log.size(), 3u);
  // Links in the temporary path are resolved first, since the log shows the real path of the file.
  std::string web = fs::canonical(dir.path()).string() + "/web";
  EXPECT_EQ(log[0], "WEBDAV [PROPFIND]: /disk/test/ ");
  EXPECT_EQ(log[1], "WEBDAV [PROPFIND]: /disk/test/secret.txt, ERROR: open " + web +
                        "/secret.txt: permission denied");
  EXPECT_EQ(log[2], "WEBDAV [GET]: /disk/test/secret.txt, ERROR: open " + web +
                        "/secret.txt: permission denied");
}

TEST_F(Share, ExpectContinueArrivesWhenTheBodyIsRead) {
  Conn c(server_->port());
  const std::string body = "<propfind xmlns=\"DAV:\"><propname/></propfind>";
  // Written out by hand because Req would send the body along with the headers. Here the body is
  // held back until the server asks for it.
  c.Send(
      "PROPFIND /disk/test/ten.txt HTTP/1.1\r\nHost: x\r\nDepth: 0\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  // A 1xx answer has no body, so this Read stops after its headers and the next one gets the final
  // answer to the same request.
  Response cont = c.Read();
  EXPECT_EQ(cont.statusLine, "HTTP/1.1 100 Continue");
  c.Send(body);
  Response r = c.Read();
  EXPECT_EQ(r.status, 207);
  // A request for property names lists them without values, hence the empty element.
  EXPECT_NE(r.body.find("<D:getetag></D:getetag>"), std::string::npos);
}

// Opening a named pipe for reading normally blocks until someone opens it for writing, and here
// nobody does. The pipe has to be answered as an empty file instead.
TEST_F(Share, ANamedPipeBlocksNoThread) {
  ASSERT_EQ(mkfifo((dir_.path() + "/web/sub/fifo").c_str(), 0644), 0);
  // More requests than the server has threads: none may wait for a writer.
  for (int i = 0; i < 20; i++) {
    Conn c(server_->port());
    Response r = c.Do(Req("GET", "/disk/test/sub/fifo"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
  }
  Conn c(server_->port());
  // An ordinary file is still served afterwards, so the pipe requests left no thread stuck.
  EXPECT_EQ(c.Do(Req("GET", "/disk/test/ten.txt")).body, "0123456789");
  int status = 0;
  std::string listing = Propfind(c, "/disk/test/sub/", "1", "", &status);
  EXPECT_EQ(status, 207);
  EXPECT_NE(listing.find("<D:href>/disk/test/sub/fifo</D:href>"), std::string::npos);
}

}  // namespace
}  // namespace e2e
