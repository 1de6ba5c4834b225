// The writing methods over the real binary: PUT, DELETE, MKCOL, COPY, MOVE
// and PROPPATCH, the lock confirmation they make, and what must survive an
// upload that fails or races another.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Asks for an exclusive write lock; Lock() sends it as the body of each LOCK.
const std::string kLockInfo =
    "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype></D:lockinfo>";

// Every file below root with its content, for "nothing changed" checks.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // Keys are paths relative to root with a leading slash, such as "/sub/y.txt". A link to a file
  // is recorded with the content it points to, so a link replaced by a plain file of equal content
  // looks the same here.
  std::map<std::string, std::string> m;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = e.path().string().substr(root.size());
    m[rel] = e.is_directory() ? "<dir>" : ReadFile(e.path().string());
  }
  return m;
}

// Resident memory of a process, in KiB: its peak (VmHWM) or now (VmRSS).
long StatusKiB(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stol(line.substr(field.size() + 1));
  // A line reads like "VmHWM:", blanks, a number and "kB". Skipping the name and its colon leaves
  // the blanks to stol, which stops at the unit. Without such a line, or without the process, the
  // result is -1.
  return -1;
}
// The peak never falls while the process runs, so a buffer that was already freed still counts.
long PeakKiB(pid_t pid) {
  return StatusKiB(pid, "VmHWM");
}

// Memory checks mean nothing under a sanitizer's own allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

// Each test gets a folder and a server of its own, so it may change files freely and its log
// starts at the first request. In URLs, web is /disk/test and mod is /disk/test2.
class Writes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("web/a.txt", "alpha");
    dir_.Write("web/b.txt", "bravo");
    dir_.Write("web/d/x.txt", "x");
    dir_.Write("web/d/sub/y.txt", "y");
    dir_.Write("mod/m.txt", "m");
    server_ = std::make_unique<Server>(dir_.path());
  }
  // The path on disk behind a name under /disk/test/, for looking past the server at what was
  // really stored.
  std::string Web(std::string_view rel = "") const {
    return dir_.path() + "/web/" + std::string(rel);
  }
  std::string Mod(std::string_view rel = "") const {
    return dir_.path() + "/mod/" + std::string(rel);
  }
  // Waits for n lines of stderr before splitting them, as a log line may arrive later than the
  // answer it belongs to. Lines follow the order of the requests, which lets tests pick them by
  // position.
  std::vector<std::string> Log(size_t n) { return LogLines(server_->WaitStderrLines(n)); }
  // Gives back the bare token, so callers add the angle brackets that If and Lock-Token need. The
  // target may be a name with no file yet. A failed LOCK is reported with its target, but the test
  // goes on.
  std::string Lock(Conn& c, std::string_view target, std::string_view headers = "") {
    Response r = c.Do(Req("LOCK", target, headers, kLockInfo));
    EXPECT_LT(r.status, 300) << target;
    return TokenOf(r);
  }

  // Members are destroyed in reverse order, so the server goes before its folder.
  TempDir dir_;
  std::unique_ptr<Server> server_;
};

TEST_F(Writes, PutStoresAndTagsEachVersion) {
  Conn c(server_->port());
  Response first = c.Do(Req("PUT", "/disk/test/new.txt", "", "one"));
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body, "Created");
  // The tag in the answer has to match one computed from the stored file, so it describes what is
  // on disk after the upload.
  EXPECT_EQ(first.Get("Etag"), ETagOf(Web("new.txt")));
  std::this_thread::sleep_for(10ms);  // a later modification time
  Response second = c.Do(Req("PUT", "/disk/test/new.txt", "", "second"));
  EXPECT_EQ(second.status, 201);
  EXPECT_NE(second.Get("Etag"), first.Get("Etag"));
  EXPECT_EQ(second.Get("Etag"), ETagOf(Web("new.txt")));
  EXPECT_EQ(c.Do(Req("GET", "/disk/test/new.txt")).body, "second");
  // 0666 without the bits of 0022 is 0644, the mode of an ordinary new file under that umask. A
  // stored file left at a private mode like 0600 would fail here.
  EXPECT_EQ(fs::status(Web("new.txt")).permissions() & fs::perms::all,
            fs::perms(0666 & ~0022) & fs::perms::all);

  struct Case {
    std::string target, body;
    int status;
    std::string error;
  };
  // A missing parent, a folder as the target and an unknown root folder all answer 404. An empty
  // error string means that the log line is not compared.
  const Case cases[] = {
      {"/disk/test/none/x.txt", "x", 404, ""},
      {"/disk/test/d", "x", 404, ""},
      {"/disk/nope/x.txt", "x", 404, "file does not exist"},
      {"/disk/", "x", 405, "short write"},
      {"/disk/test", "x", 404, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    EXPECT_EQ(c.Do(Req("PUT", k.target, "", k.body)).status, k.status);
  }
  // With an empty body there is nothing left to write, so the same target that answered 405 for
  // one byte now answers 201.
  Response root = c.Do(Req("PUT", "/disk/"));
  EXPECT_EQ(root.status, 201);
  EXPECT_TRUE(root.Has("Etag"));
  // Two PUTs and a GET came first.
  std::vector<std::string> log = Log(3 + std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); i++) {
    if (!cases[i].error.empty()) {
      EXPECT_EQ(log[3 + i], "WEBDAV [PUT]: " + cases[i].target + ", ERROR: " + cases[i].error);
    }
  }
  // A refused PUT must not create the missing parent folder on its way.
  EXPECT_FALSE(fs::exists(Web("none")));
}

TEST_F(Writes, PutAnswersExpectContinue) {
  Conn c(server_->port());
  // Only the headers go out at first. A server that waited for the five bytes without sending its
  // interim answer would leave both sides waiting.
  c.Send(
      "PUT /disk/test/e.txt HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
      "Content-Length: 5\r\n\r\n");
  Response interim = c.Read();
  EXPECT_EQ(interim.status, 100);
  c.Send("hello");
  // The final answer follows the interim one on the same connection, so it takes a second read.
  EXPECT_EQ(c.Read().status, 201);
  EXPECT_EQ(ReadFile(Web("e.txt")), "hello");
}

TEST_F(Writes, MkcolAndDelete) {
  Conn c(server_->port());
  Response withBody = c.Do(Req("MKCOL", "/disk/test/nb", "", "12345"));
  EXPECT_EQ(withBody.status, 415);
  // The body is refused before anything is made on disk.
  EXPECT_FALSE(fs::exists(Web("nb")));
  EXPECT_EQ(c.Do(Req("MKCOL", "/disk/test/nc")).status, 201);
  EXPECT_TRUE(fs::is_directory(Web("nc")));
  // The same request succeeded just before; now the name is taken, so the answer turns from 201 to
  // 405.
  EXPECT_EQ(c.Do(Req("MKCOL", "/disk/test/nc")).status, 405);
  // A missing parent is a conflict, 409, while a parent that is a file gives 405.
  EXPECT_EQ(c.Do(Req("MKCOL", "/disk/test/none/x")).status, 409);
  EXPECT_EQ(c.Do(Req("MKCOL", "/disk/test/a.txt/x")).status, 405);
  // A path through a file is no missing resource.
  EXPECT_EQ(c.Do(Req("PROPFIND", "/disk/test/a.txt/x", "Depth: 0\r\n")).status, 405);

  // The folder still holds x.txt and sub/y.txt; DELETE takes the whole tree in one request.
  EXPECT_EQ(c.Do(Req("DELETE", "/disk/test/d")).status, 204);
  EXPECT_FALSE(fs::exists(Web("d")));
  EXPECT_EQ(c.Do(Req("DELETE", "/disk/test/gone")).status, 404);
  // A root folder and the share root are never removed.
  EXPECT_EQ(c.Do(Req("DELETE", "/disk/test/")).status, 405);
  EXPECT_EQ(c.Do(Req("DELETE", "/disk/")).status, 405);
  EXPECT_TRUE(fs::exists(Web("a.txt")));

  std::vector<std::string> log = Log(11);
  // The 415 answer logs no error text, so its line ends with a space after the path. The DELETE of
  // "gone" is the eighth request and thus has index 7.
  EXPECT_EQ(log[0], "WEBDAV [MKCOL]: /disk/test/nb ");
  EXPECT_EQ(log[7], "WEBDAV [DELETE]: /disk/test/gone, ERROR: stat " + Web("gone") +
                        ": no such file or directory");
}

TEST_F(Writes, CopyAndMoveChecks) {
  struct Case {
    std::string name, method, target, headers;
    int status;
    std::string error;
  };
  // Destinations that cannot be parsed give 400, those on another host or port 502. Without an
  // Overwrite header MOVE refuses an existing file with 412. A missing target folder is 409 for
  // COPY but 403 for MOVE.
  const Case cases[] = {
      {"no destination", "COPY", "/disk/test/a.txt", "", 400, "webdav: invalid destination"},
      {"bad escape", "COPY", "/disk/test/a.txt", "Destination: /disk/test/%zz\r\n", 400,
       "webdav: invalid destination"},
      {"bad port", "COPY", "/disk/test/a.txt",
       "Destination: http://localhost:x/disk/test/c.txt\r\n", 400, "webdav: invalid destination"},
      {"other host", "COPY", "/disk/test/a.txt",
       "Destination: http://elsewhere/disk/test/c.txt\r\n", 502, "webdav: invalid destination"},
      {"other port", "COPY", "/disk/test/a.txt",
       "Destination: http://localhost:1/disk/test/c.txt\r\n", 502, "webdav: invalid destination"},
      {"empty path", "COPY", "/disk/test/a.txt", "Destination: http://localhost\r\n", 502,
       "webdav: invalid destination"},
      {"onto itself", "COPY", "/disk/test/a.txt", "Destination: /disk/test/a.txt\r\n", 403,
       "webdav: destination equals source"},
      {"copy depth 1", "COPY", "/disk/test/a.txt", "Destination: /disk/test/c.txt\r\nDepth: 1\r\n",
       400, "webdav: invalid depth"},
      {"move depth 0", "MOVE", "/disk/test/a.txt", "Destination: /disk/test/c.txt\r\nDepth: 0\r\n",
       400, "webdav: invalid depth"},
      {"move onto a file", "MOVE", "/disk/test/a.txt", "Destination: /disk/test/b.txt\r\n", 412,
       "file already exists"},
      {"copy into a missing folder", "COPY", "/disk/test/a.txt",
       "Destination: /disk/test/none/a.txt\r\n", 409, ""},
      {"move into a missing folder", "MOVE", "/disk/test/a.txt",
       "Destination: /disk/test/none/a.txt\r\n", 403, ""},
      // Overlapping source and destination.
      {"move into itself", "MOVE", "/disk/test/d", "Destination: /disk/test/d/\r\n", 403,
       "webdav: source and destination overlap"},
      {"move onto its share path", "MOVE", "/disk/test/d", "Destination: /test/d\r\n", 403,
       "webdav: source and destination overlap"},
      {"move onto its parent", "MOVE", "/disk/test/d/x.txt",
       "Destination: /disk/test/d\r\nOverwrite: T\r\n", 403,
       "webdav: source and destination overlap"},
      {"copy into its subtree", "COPY", "/disk/test/d/", "Destination: /disk/test/d/sub/\r\n", 403,
       "webdav: source and destination overlap"},
      // Root folders stay where they are.
      {"move a root folder", "MOVE", "/disk/test/", "Destination: /disk/test2/w\r\n", 403,
       "invalid argument"},
      {"move a root folder onto a folder", "MOVE", "/disk/test2/",
       "Destination: /disk/test/d\r\nOverwrite: T\r\n", 403, "invalid argument"},
      {"move onto a root folder", "MOVE", "/disk/test/a.txt",
       "Destination: /disk/test2/\r\nOverwrite: T\r\n", 403, ""},
  };
  // One snapshot covers all cases, as each of them has to be refused without touching a file. A
  // single partial copy or move would show in the comparison after the loop.
  auto before = Snapshot(dir_.path());
  Conn c(server_->port());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(c.Do(Req(k.method, k.target, k.headers)).status, k.status);
  }
  EXPECT_EQ(Snapshot(dir_.path()), before);
  std::vector<std::string> log = Log(std::size(cases));
  // Line i belongs to case i. Stopping here on a wrong count keeps the loop from reading past the
  // end of the log.
  ASSERT_EQ(log.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    if (!cases[i].error.empty()) {
      EXPECT_EQ(log[i], "WEBDAV [" + cases[i].method + "]: " + cases[i].target +
                            ", ERROR: " + cases[i].error);
    }
  }
}

TEST_F(Writes, CopyAndMove) {
  Conn c(server_->port());
  // Onto an existing file: COPY overwrites unless told not to.
  EXPECT_EQ(c.Do(Req("COPY", "/disk/test/a.txt", "Destination: /disk/test/b.txt\r\n")).status, 204);
  EXPECT_EQ(ReadFile(Web("b.txt")), "alpha");
  // Puts different content back. If b.txt still held "alpha", a copy made despite "Overwrite: F"
  // could not be told from a refused one.
  dir_.Write("web/b.txt", "bravo");
  EXPECT_EQ(
      c.Do(Req("COPY", "/disk/test/a.txt", "Destination: /disk/test/b.txt\r\nOverwrite: F\r\n"))
          .status,
      412);
  EXPECT_EQ(ReadFile(Web("b.txt")), "bravo");

  // A collection with Depth 0 is made empty; with infinity, whole.
  EXPECT_EQ(c.Do(Req("COPY", "/disk/test/d", "Destination: /disk/test/e\r\nDepth: 0\r\n")).status,
            201);
  EXPECT_TRUE(fs::is_directory(Web("e")));
  EXPECT_TRUE(fs::is_empty(Web("e")));
  EXPECT_EQ(
      c.Do(Req("COPY", "/disk/test/d", "Destination: http://localhost/disk/test2/d2\r\n")).status,
      201);
  // The destination was a full URL under test2, so the tree has to turn up in the other root
  // folder, nested file included.
  EXPECT_EQ(ReadFile(Mod("d2/sub/y.txt")), "y");
  EXPECT_EQ(ReadFile(Mod("d2/x.txt")), "x");

  // A destination without the share prefix lands on the same share path.
  EXPECT_EQ(c.Do(Req("COPY", "/disk/test/a.txt", "Destination: /test/c.txt\r\n")).status, 201);
  EXPECT_EQ(ReadFile(Web("c.txt")), "alpha");

  // MOVE within a folder, between root folders, and over an existing one.
  EXPECT_EQ(
      c.Do(Req("MOVE", "/disk/test/c.txt", "Destination: /disk/test/c%20moved.txt\r\n")).status,
      201);
  // The destination is percent-decoded before use: "%20" becomes a space in the name on disk.
  EXPECT_EQ(ReadFile(Web("c moved.txt")), "alpha");
  // This move crosses from one root folder to the other; the whole tree has to arrive and the
  // source has to be gone.
  EXPECT_EQ(c.Do(Req("MOVE", "/disk/test/d", "Destination: /disk/test2/d\r\n")).status, 201);
  EXPECT_FALSE(fs::exists(Web("d")));
  EXPECT_EQ(ReadFile(Mod("d/sub/y.txt")), "y");
  EXPECT_EQ(
      c.Do(Req("MOVE", "/disk/test/a.txt", "Destination: /disk/test/b.txt\r\nOverwrite: T\r\n"))
          .status,
      204);
  EXPECT_EQ(ReadFile(Web("b.txt")), "alpha");
  EXPECT_FALSE(fs::exists(Web("a.txt")));
}

TEST_F(Writes, Proppatch) {
  // Mixes a protected property with an unknown one. An update is all or nothing, so displayname
  // gets the 403 and color only a 424, for failing along with it.
  const std::string set =
      "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop>"
      "<D:displayname>n</D:displayname><z:color xmlns:z=\"urn:z\">red</z:color>"
      "</D:prop></D:set></D:propertyupdate>";
  // The unknown property alone: with no other failure to depend on, it gets the 403 itself.
  const std::string foreign =
      "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop>"
      "<z:color xmlns:z=\"urn:z\">red</z:color></D:prop></D:set></D:propertyupdate>";
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus "
      "xmlns:D=\"DAV:\"><D:response><D:href>";
  Conn c(server_->port());
  Response live = c.Do(Req("PROPPATCH", "/disk/test/a.txt", "", set));
  EXPECT_EQ(live.status, 207);
  // Each property comes back without its value, and color carries its namespace as a default xmlns
  // instead of the client's "z" prefix.
  EXPECT_EQ(
      live.body,
      head +
          "/disk/test/a.txt</D:href><D:propstat><D:prop><D:displayname></D:displayname></D:prop>"
          "<D:status>HTTP/1.1 403 Forbidden</D:status><D:error><D:cannot-modify-protected-property "
          "xmlns:D=\"DAV:\"/></D:error></D:propstat><D:propstat><D:prop><color xmlns=\"urn:z\">"
          "</color></D:prop><D:status>HTTP/1.1 424 Failed Dependency</D:status></D:propstat>"
          "</D:response></D:multistatus>");
  Response file = c.Do(Req("PROPPATCH", "/disk/test/a.txt", "", foreign));
  EXPECT_EQ(file.status, 207);
  EXPECT_EQ(file.body,
            head +
                "/disk/test/a.txt</D:href><D:propstat><D:prop><color xmlns=\"urn:z\"></color>"
                "</D:prop><D:status>HTTP/1.1 403 Forbidden</D:status></D:propstat>"
                "</D:response></D:multistatus>");
  EXPECT_EQ(c.Do(Req("PROPPATCH", "/disk/test/", "", foreign)).status, 500);
  Response root = c.Do(Req("PROPPATCH", "/disk/", "", foreign));
  EXPECT_EQ(root.status, 207);
  EXPECT_NE(root.body.find("<D:href>/disk/</D:href>"), std::string::npos);

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // These fail while the body is read, so the request as a whole gets 400 and no multistatus. In
  // the last one a single space inside a property to be removed already counts as a value.
  const Case bad[] = {
      {"", 400, "EOF"},
      {"<D:propfind xmlns:D=\"DAV:\"/>", 400,
       "expected element type <propertyupdate> but have <propfind>"},
      {"<D:propertyupdate xmlns:D=\"DAV:\"><D:other/></D:propertyupdate>", 400,
       "webdav: invalid proppatch"},
      {"<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop></D:prop></D:set></D:propertyupdate>",
       400, "prop must not be empty"},
      {"<D:propertyupdate xmlns:D=\"DAV:\"><D:remove><D:prop><z:c xmlns:z=\"u\"> </z:c></D:prop>"
       "</D:remove></D:propertyupdate>",
       400, "webdav: invalid proppatch"},
  };
  for (const Case& k : bad) {
    SCOPED_TRACE(k.body);
    EXPECT_EQ(c.Do(Req("PROPPATCH", "/disk/test/a.txt", "", k.body)).status, k.status);
  }
  EXPECT_EQ(c.Do(Req("PROPPATCH", "/disk/test/none", "", foreign)).status, 404);
  // Four requests came before the bad bodies and one after them: 4 + 5 + 1 = 10 lines, with bad[i]
  // at index 4 + i.
  std::vector<std::string> log = Log(4 + std::size(bad) + 1);
  EXPECT_EQ(log[0], "WEBDAV [PROPPATCH]: /disk/test/a.txt ");
  for (size_t i = 0; i < std::size(bad); i++)
    EXPECT_EQ(log[4 + i], "WEBDAV [PROPPATCH]: /disk/test/a.txt, ERROR: " + bad[i].error);
}

TEST_F(Writes, LockConfirmation) {
  Conn c(server_->port());
  // The lock is on the folder, yet it also guards names created in it later, such as n.txt below.
  std::string folder = Lock(c, "/disk/test/d");
  // Without If the member of a locked collection is refused.
  EXPECT_EQ(c.Do(Req("PUT", "/disk/test/d/n.txt", "", "1")).status, 423);
  struct Case {
    std::string name, ifHeader;
    int status;
  };
  // A list counts when it names the token, and one such list among several is enough; "Not" in
  // front does not change that. A tag has to carry this server's host and the locked path, so the
  // one with a path alone fails. An entity tag never confirms a lock.
  const Case cases[] = {
      {"untagged", "(<" + folder + ">)", 201},
      {"tagged with the collection", "<http://localhost/disk/test/d> (<" + folder + ">)", 201},
      {"bare token and Not", "(Not " + folder + ")", 201},
      {"tag of another host", "<http://elsewhere/disk/test/d> (<" + folder + ">)", 412},
      {"tag without host", "</disk/test/d> (<" + folder + ">)", 412},
      {"entity tag only", "([\"x\"])", 412},
      {"unknown token", "(<1>)", 412},
      {"second list confirms", "(<1>) (<" + folder + ">)", 201},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(c.Do(Req("PUT", "/disk/test/d/n.txt", "If: " + k.ifHeader + "\r\n", "1")).status,
              k.status);
  }
  // On a file nobody locked, an entity tag alone still fails.
  EXPECT_EQ(c.Do(Req("PUT", "/disk/test/a.txt", "If: ([\"x\"])\r\n", "1")).status, 412);
  EXPECT_EQ(ReadFile(Web("a.txt")), "alpha");

  // A malformed If is refused by every modifying method.
  for (std::string m : {"PUT", "DELETE", "MKCOL", "PROPPATCH", "COPY", "MOVE"}) {
    SCOPED_TRACE(m);
    // Destination goes along with every method because COPY and MOVE answer 400 without one too.
    // With it present, the 400 can only come from the If header.
    Response r = c.Do(Req(m, "/disk/test/b.txt", "If: nonsense\r\nDestination: /disk/test/z\r\n"));
    EXPECT_EQ(r.status, 400);
  }

  // MOVE naming only the source's lock: refused onto a destination locked
  // by another, let through onto one nobody locked.
  std::string file = Lock(c, "/disk/test/b.txt");
  // "Overwrite: T" in the MOVE below matters: without it an existing destination could give the
  // same 412, and the test would not show that the lock was the reason.
  std::string taken = Lock(c, "/disk/test/taken.txt");
  EXPECT_EQ(
      c.Do(Req("MOVE", "/disk/test/b.txt",
               "Destination: /disk/test/taken.txt\r\nOverwrite: T\r\nIf: (<" + file + ">)\r\n"))
          .status,
      412);
  EXPECT_EQ(ReadFile(Web("b.txt")), "bravo");
  EXPECT_EQ(c.Do(Req("MOVE", "/disk/test/b.txt",
                     "Destination: /disk/test/moved.txt\r\nIf: (<" + file + ">)\r\n"))
                .status,
            201);
  EXPECT_EQ(ReadFile(Web("moved.txt")), "bravo");
  EXPECT_FALSE(fs::exists(Web("b.txt")));
  // The lock did not travel with the file, and did not stay behind.
  EXPECT_EQ(c.Do(Req("UNLOCK", "/disk/test/b.txt", "Lock-Token: <" + file + ">\r\n")).status, 409);
  // No If header is sent, so 201 proves that the new name carries no lock.
  EXPECT_EQ(c.Do(Req("PUT", "/disk/test/moved.txt", "", "m")).status, 201);
  // The refused MOVE left the other lock alone; it can still be released with its own token.
  EXPECT_EQ(c.Do(Req("UNLOCK", "/disk/test/taken.txt", "Lock-Token: <" + taken + ">\r\n")).status,
            204);

  // The refused PUT lies many requests back, so its line is searched for instead of being picked
  // by position.
  std::vector<std::string> log = LogLines(server_->Stderr());
  EXPECT_NE(
      std::find(log.begin(), log.end(), "WEBDAV [PUT]: /disk/test/d/n.txt, ERROR: webdav: locked"),
      log.end());
}

TEST_F(Writes, LocksEndWithWhatTheyProtect) {
  Conn c(server_->port());
  std::string member = Lock(c, "/disk/test/d/x.txt");
  // A DELETE of the collection is stopped by its member's lock ...
  EXPECT_EQ(c.Do(Req("DELETE", "/disk/test/d")).status, 423);
  // Nothing may be half deleted: y.txt has no lock of its own and still has to be there after the
  // refusal.
  EXPECT_EQ(Snapshot(Web("d")), (std::map<std::string, std::string>{
                                    {"/sub", "<dir>"}, {"/sub/y.txt", "y"}, {"/x.txt", "x"}}));
  // ... unless the request names it; the lock then ends with the member.
  EXPECT_EQ(c.Do(Req("DELETE", "/disk/test/d",
                     "If: <http://localhost/disk/test/d/x.txt> (<" + member + ">)\r\n"))
                .status,
            204);
  EXPECT_FALSE(fs::exists(Web("d")));
  // The same path is built again. A PUT without If goes through, so the old lock does not cling to
  // the name, and its token is no longer known.
  EXPECT_EQ(c.Do(Req("MKCOL", "/disk/test/d")).status, 201);
  EXPECT_EQ(c.Do(Req("PUT", "/disk/test/d/x.txt", "", "new")).status, 201);
  EXPECT_EQ(c.Do(Req("UNLOCK", "/disk/test/d/x.txt", "Lock-Token: <" + member + ">\r\n")).status,
            409);

  // Temporary locks take tokens too: a PUT between two LOCKs.
  std::string t1 = Lock(c, "/disk/test/t1.txt");
  EXPECT_EQ(c.Do(Req("PUT", "/disk/test/a.txt", "", "p")).status, 201);
  std::string t2 = Lock(c, "/disk/test/t2.txt");
  // Tokens are numbers from one counter. If the first LOCK got 7, the PUT's temporary lock took 8
  // and the second LOCK got 9. One more locking request in between would change the difference.
  EXPECT_EQ(std::stoll(t2) - std::stoll(t1), 2);
}

TEST_F(Writes, AHeldLockServesOneRequestAtATime) {
  Conn setup(server_->port());
  std::string token = Lock(setup, "/disk/test/a.txt");
  // One MiB. The first 1000 bytes leave 1,047,576 unsent, so the upload cannot finish until the
  // test lets it.
  const std::string body(1 << 20, 'n');
  Conn upload(server_->port());
  upload.Send("PUT /disk/test/a.txt HTTP/1.1\r\nHost: localhost\r\nIf: (<" + token +
              ">)\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  upload.Send(std::string_view(body).substr(0, 1000));
  std::this_thread::sleep_for(300ms);  // the upload is under way and holds the lock

  Conn other(server_->port());
  // The token is right, but a lock in use by one request cannot confirm another, hence 412.
  // Refreshing it with a LOCK without body, or releasing it, answers 423.
  EXPECT_EQ(other.Do(Req("PUT", "/disk/test/a.txt", "If: (<" + token + ">)\r\n", "x")).status, 412);
  EXPECT_EQ(other.Do(Req("LOCK", "/disk/test/a.txt", "If: (<" + token + ">)\r\n")).status, 423);
  EXPECT_EQ(other.Do(Req("UNLOCK", "/disk/test/a.txt", "Lock-Token: <" + token + ">\r\n")).status,
            423);
  // Until the upload ends, readers see the old content.
  EXPECT_EQ(other.Do(Req("GET", "/disk/test/a.txt")).body, "alpha");

  upload.Send(std::string_view(body).substr(1000));
  EXPECT_EQ(upload.Read().status, 201);
  // Compared inside EXPECT_TRUE so that a failure does not print two bodies of a MiB.
  EXPECT_TRUE(ReadFile(Web("a.txt")) == body);
  // The lock belongs to the client and outlives the upload that used it, so now it can be
  // released.
  EXPECT_EQ(other.Do(Req("UNLOCK", "/disk/test/a.txt", "Lock-Token: <" + token + ">\r\n")).status,
            204);
}

TEST_F(Writes, AnInterruptedUploadLosesNothing) {
  // A link to a file outside the folder, and a file with a second name.
  dir_.Write("outside.txt", "outside");
  // The target is relative to the link's own folder, so it leads out of web to outside.txt.
  ASSERT_EQ(symlink("../outside.txt", Web("link.txt").c_str()), 0);
  dir_.Write("web/hard.txt", "hard");
  ASSERT_EQ(link(Web("hard.txt").c_str(), Web("hard2.txt").c_str()), 0);
  // Taken after the links are made, as they are part of what has to survive.
  const auto before = Snapshot(dir_.path());
  const char* targets[] = {"a.txt", "fresh.txt", "link.txt", "hard.txt"};
  for (const char* name : targets) {
    Conn c(server_->port());
    // Promises 100,000 bytes, of which half are sent. The pause lets the server start storing them
    // before the client leaves.
    c.Send("PUT /disk/test/" + std::string(name) +
           " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n");
    c.Send(std::string(50000, 'z'));
    std::this_thread::sleep_for(100ms);
  }  // each client goes away halfway
  // The server notices a lost client in its own time. Waiting for one line an upload keeps the
  // snapshot below from being taken while a handler is still at work.
  std::vector<std::string> log = Log(std::size(targets));
  ASSERT_EQ(log.size(), std::size(targets));
  for (size_t i = 0; i < log.size(); i++) {
    EXPECT_TRUE(
        log[i].starts_with("WEBDAV [PUT]: /disk/test/" + std::string(targets[i]) + ", ERROR: "))
        << log[i];
  }
  // Every name holds what it held, the link is still the link, and no
  // temporary file is left behind.
  EXPECT_TRUE(Snapshot(dir_.path()) == before) << "an old content was replaced";
  // The snapshot reads through the link and cannot tell it from a plain file, so the link itself
  // is checked apart.
  EXPECT_EQ(fs::read_symlink(Web("link.txt")), "../outside.txt");
  struct stat one, two;
  ASSERT_EQ(stat(Web("hard.txt").c_str(), &one), 0);
  ASSERT_EQ(stat(Web("hard2.txt").c_str(), &two), 0);
  // Equal inodes mean both names still share one file. Writing "hard" back as a new file would
  // pass the snapshot but not this.
  EXPECT_EQ(one.st_ino, two.st_ino);
}

TEST_F(Writes, ConcurrentUploadsNeverMix) {
  constexpr int kClients = 8;
  const size_t size = 4 << 20;
  std::atomic<int> stored = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; i++) {
    clients.emplace_back([&, i] {
      Conn c(server_->port());
      // Each client fills its body with a letter of its own, A to H, so a single foreign byte in
      // the result gives a mix away.
      std::string body(size, char('A' + i));
      // One upload at a time holds the path's temporary lock; the others
      // are refused while it does, before their bodies are sent.
      c.Send(
          "PUT /disk/test/race.bin HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
          "Content-Length: " +
          std::to_string(size) + "\r\n\r\n");
      // Either the interim 100, when this client got the lock, or the final refusal. Only in the
      // first case is a body sent.
      Response first = c.Read();
      if (first.status == 100) {
        c.Send(body);
        first = c.Read();
      }
      int status = first.status;
      EXPECT_TRUE(status == 201 || status == 423) << status;
      if (status == 201) stored++;
    });
  }
  for (auto& t : clients) t.join();
  // How many succeed depends on timing, since uploads that do not overlap all pass. Whoever comes
  // first finds no lock, so at least one has to.
  EXPECT_GE(stored.load(), 1);
  std::string got = ReadFile(Web("race.bin"));
  // Stops on a wrong size, which also keeps got[0] below from reading an empty string.
  ASSERT_EQ(got.size(), size);
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos) << "bodies mixed";
}

TEST_F(Writes, BigContentKeepsMemoryFlat) {
  // The cast comes before the shift because 2,147,483,648 is one more than a 32-bit int can hold.
  const int64_t size = int64_t(2) << 30;
  long before = PeakKiB(server_->pid());
  ASSERT_GT(before, 0);
  // Two gigabytes written and copied on a busy machine's disk may take
  // longer than an answer is usually waited for.
  constexpr auto kBigWork = std::chrono::seconds(120);
  {
    Conn c(server_->port());
    c.SetTimeout(kBigWork);
    c.Send("PUT /disk/test/big.bin HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
           std::to_string(size) + "\r\n\r\n");
    // The same MiB is sent 2048 times, so the test does not hold the body in memory either.
    std::string piece(1 << 20, 'b');
    for (int64_t sent = 0; sent < size; sent += int64_t(piece.size())) c.Send(piece);
    EXPECT_EQ(c.Read().status, 201);
  }
  EXPECT_EQ(int64_t(fs::file_size(Web("big.bin"))), size);
  Conn c(server_->port());
  c.SetTimeout(kBigWork);
  // Goes from one root folder to the other and has to stay within the same memory limit as the
  // upload.
  EXPECT_EQ(c.Do(Req("COPY", "/disk/test/big.bin", "Destination: /disk/test2/big.bin\r\n")).status,
            201);
  EXPECT_EQ(int64_t(fs::file_size(Mod("big.bin"))), size);
  long after = PeakKiB(server_->pid());
  // 64 * 1024 KiB is 64 MiB, a 32nd of the content. Holding even a modest share of the file at
  // once would go over it.
  EXPECT_LT(after - before, 64 * 1024)
      << "peak RSS grew from " << before << " to " << after << " KiB";
  // The two files take 4 GiB of disk until they are removed.
  fs::remove(Web("big.bin"));
  fs::remove(Mod("big.bin"));
}

// Uploads whose bodies come slowly hold what their bytes need, not a
// whole copy buffer each.
TEST_F(Writes, SlowUploadsHoldLittleMemoryEach) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps memory of its own";
  constexpr int kUploads = 200;
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  // The first of a kind maps code and data in; that is not what is measured.
  {
    Conn warm(server_->port());
    EXPECT_EQ(warm.Do(Req("PUT", "/disk/test/warm.txt", "", "w")).status, 201);
  }
  // Current memory, not the peak: what counts is what the open uploads hold at this moment.
  const long before = StatusKiB(server_->pid(), "VmRSS");
  // Keeps every connection open until the test ends. Closing one would end its upload and free the
  // memory being measured.
  std::vector<std::unique_ptr<Conn>> uploads;
  for (int i = 0; i < kUploads; ++i) {
    uploads.push_back(std::make_unique<Conn>(server_->port()));
    uploads.back()->Send("PUT /disk/test/slow" + std::to_string(i) +
                         ".bin HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                         "Content-Length: 1048576\r\n\r\n");
  }
  // Each handler is reading its body once its interim answer came.
  for (auto& c : uploads) {
    EXPECT_EQ(c->Read().status, 100);
    // One byte of the promised 1,048,576 leaves each handler in the middle of its body, waiting
    // for more.
    c->Send("x");
  }
  std::this_thread::sleep_for(200ms);
  // The growth is shared out over the 200 uploads, so the limit below allows less than 12,800 KiB
  // in total.
  const long each = (StatusKiB(server_->pid(), "VmRSS") - before) / kUploads;
  EXPECT_LT(each, 64) << "KiB an upload";
}

}  // namespace
}  // namespace e2e
