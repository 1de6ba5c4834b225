// Dispatch, plain answers, the request log, OPTIONS and GET/HEAD/POST.
#include <gtest/gtest.h>

#include "tests/mod/webdav/harness.h"
#include "tests/support/faultfs.h"
#include "tests/support/memfs.h"

namespace {

using webdav_test::Harness;
using webdav_test::kNewYear;

// Requests go through a Harness over an in-memory tree, and the answers and the log entries they
// leave are compared with fixed values. SetUp builds a tree whose one file has ten bytes and a set
// time, so that sizes, tags and dates can be written as literals. Where the log is checked over
// several requests, each case gets a new Harness on the same tree, which keeps its log to that
// case. The fault test builds a new tree per case as well and puts a FaultFS between tree and
// Harness.
class Methods : public ::testing::Test {
 protected:
  void SetUp() override {
    // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the entry was
    // added. Parents are added before what lies in them.
    ASSERT_FALSE(fs.AddDir("/disk"));
    ASSERT_FALSE(fs.AddDir("/disk/test", kNewYear));
    ASSERT_FALSE(fs.AddFile("/disk/test/ten.txt", "0123456789", kNewYear));
  }
  testing_support::MemFS fs;
  // Must stay below fs: members are built in order of declaration, and h is made from fs. It is
  // built before SetUp runs, yet serves the files added there.
  Harness h{fs};
};

TEST_F(Methods, UnknownMethodsAreRefusedAndLogged) {
  // Method names are matched by case, so "get" and "Propfind" are as unknown as "BREW". The file
  // exists, so the 400 can come only from the method.
  for (const char* method : {"get", "Propfind", "BREW", ""}) {
    Harness fresh(fs);
    auto rec = fresh.Do(method, "/disk/test/ten.txt");
    EXPECT_EQ(rec.status, 400) << method;
    EXPECT_EQ(rec.body, "Bad Request") << method;
    EXPECT_EQ(fresh.OnlyLoggedError(), "webdav: unsupported method") << method;
  }
}

// Each case makes one file system operation fail on one path, then checks three things: the
// status, that the log carries the injected error itself, and that the tree is as it was.
TEST_F(Methods, FileSystemFailuresEndInErrorStatusesAndChangeNothing) {
  using Op = testing_support::FaultFS::Op;
  using testing_support::FaultFS;
  const std::string lockinfo =
      "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype></D:lockinfo>";
  const std::string proppatch =
      "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><z:a xmlns:z=\"urn:z\"/></D:prop>"
      "</D:set></D:propertyupdate>";
  struct Case {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    Op op;
    // The path the operation fails on, which need not be the request's own: a COPY whose OpenFile
    // fails answers 500 when the source is hit and 403 when the destination is.
    std::string faultPath;
    int status;
  };
  const std::vector<std::pair<std::string, std::string>> copyTo{
      {"Destination", "/disk/test/c.txt"}};
  const Case cases[] = {
      {"PUT", "/disk/test/new.txt", "x", {}, Op::OpenFile, "/disk/test/new.txt", 404},
      {"DELETE", "/disk/test/ten.txt", "", {}, Op::Stat, "/disk/test/ten.txt", 405},
      {"DELETE", "/disk/test/ten.txt", "", {}, Op::RemoveAll, "/disk/test/ten.txt", 405},
      {"MKCOL", "/disk/test/dir", "", {}, Op::Mkdir, "/disk/test/dir", 405},
      {"COPY", "/disk/test/ten.txt", "", copyTo, Op::OpenFile, "/disk/test/ten.txt", 500},
      {"COPY", "/disk/test/ten.txt", "", copyTo, Op::FileStat, "/disk/test/ten.txt", 500},
      {"COPY", "/disk/test/ten.txt", "", copyTo, Op::Stat, "/disk/test/c.txt", 403},
      {"COPY", "/disk/test/ten.txt", "", copyTo, Op::OpenFile, "/disk/test/c.txt", 403},
      {"COPY", "/disk/test/ten.txt", "", copyTo, Op::Read, "/disk/test/ten.txt", 500},
      {"MOVE",
       "/disk/test/ten.txt",
       "",
       {{"Destination", "/disk/test/m.txt"}},
       Op::Rename,
       "/disk/test/ten.txt",
       403},
      {"MOVE",
       "/disk/test/ten.txt",
       "",
       {{"Destination", "/disk/test/m.txt"}},
       Op::Stat,
       "/disk/test/m.txt",
       403},
      {"LOCK", "/disk/test/new.txt", lockinfo, {}, Op::OpenFile, "/disk/test/new.txt", 500},
      {"PROPPATCH", "/disk/test/ten.txt", proppatch, {}, Op::Stat, "/disk/test/ten.txt", 405},
      {"PROPPATCH", "/disk/test/ten.txt", proppatch, {}, Op::OpenFile, "/disk/test/ten.txt", 500},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " with " + std::to_string(int(k.op)) + " failing on " + k.faultPath);
    // The in-memory files are written in place: each case starts afresh.
    testing_support::MemFS fs;
    // This tree hides the fixture's fs and repeats its contents, so nothing a previous case did
    // can reach this one.
    ASSERT_FALSE(fs.AddDir("/disk"));
    ASSERT_FALSE(fs.AddDir("/disk/test", kNewYear));
    ASSERT_FALSE(fs.AddFile("/disk/test/ten.txt", "0123456789", kNewYear));
    FaultFS faulty(fs);
    platform::Error injected = FaultFS::IOError("op", k.faultPath);
    // The fault is set before the request and stays set: the second LOCK below has to meet it
    // again. Had the first left a lock behind, the second would be refused for that lock and not
    // with the same 500.
    faulty.Fail(k.op, k.faultPath, injected);
    Harness fresh(faulty);
    EXPECT_EQ(fresh.Do(k.method, k.path, k.body, k.headers).status, k.status);
    EXPECT_EQ(fresh.OnlyLoggedError(), injected.Text());
    // A refused LOCK leaves no lock: the same request fails the same way.
    if (k.method == "LOCK") EXPECT_EQ(fresh.Do(k.method, k.path, k.body).status, k.status);
    platform::Error err;
    // The paths the cases would have created: new.txt by PUT and LOCK, dir by MKCOL, c.txt by
    // COPY, m.txt by MOVE. A copy broken off by a failing read must not leave c.txt either.
    for (std::string_view gone :
         {"/disk/test/new.txt", "/disk/test/dir", "/disk/test/c.txt", "/disk/test/m.txt"}) {
      // Asked of fs and not of faulty, which would answer with the injected error in the cases
      // where Stat itself fails.
      fs.Stat({}, gone, &err);
      EXPECT_TRUE(platform::Is(err, tolmfs::NotFound)) << gone;
    }
    // The last lookup left NotFound in err; it is cleared so that the assertion below judges this
    // Stat alone.
    err = {};
    auto info = fs.Stat({}, "/disk/test/ten.txt", &err);
    ASSERT_FALSE(err);
    // Still the ten bytes from the setup, so neither a failed DELETE nor a failed MOVE has taken
    // the source away.
    EXPECT_EQ(info->Size(), 10);
  }
}

TEST_F(Methods, PlainAnswerSetsNoContentTypeAndLogsOnceAfterTheStatus) {
  auto rec = h.Do("GET", "/disk/nope/x");
  EXPECT_EQ(rec.status, 404);
  EXPECT_EQ(rec.body, "Not Found");
  EXPECT_FALSE(rec.sentHeader.Has("Content-Type"));
  // Asserted, not expected, because the lines below index the first entry.
  ASSERT_EQ(h.log.size(), 1u);
  EXPECT_EQ(h.log[0].method, "GET");
  EXPECT_EQ(h.log[0].error, "file does not exist");
  EXPECT_TRUE(h.log[0].statusWritten);
}

// The Allow value is compared as a whole string, so the order of methods counts too. A path below
// a plain file, ten.txt/x, is answered like a missing one, and a missing path is still a 200 with
// no error logged.
TEST_F(Methods, OptionsAllowDependsOnWhatThePathIs) {
  struct Case {
    const char* path;
    const char* allow;
  } cases[] = {
      {"/disk/missing", "OPTIONS, LOCK, PUT, MKCOL"},
      {"/disk/test/ten.txt/x", "OPTIONS, LOCK, PUT, MKCOL"},
      {"/disk/test", "OPTIONS, LOCK, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND"},
      {"/disk/test/ten.txt",
       "OPTIONS, LOCK, GET, HEAD, POST, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND, PUT"},
  };
  for (const Case& c : cases) {
    Harness fresh(fs);
    auto rec = fresh.Do("OPTIONS", c.path);
    EXPECT_EQ(rec.status, 200) << c.path;
    EXPECT_EQ(rec.body, "") << c.path;
    EXPECT_EQ(rec.sentHeader.Get("Allow"), c.allow) << c.path;
    EXPECT_EQ(rec.sentHeader.Get("DAV"), "1, 2") << c.path;
    EXPECT_EQ(rec.sentHeader.Get("MS-Author-Via"), "DAV") << c.path;
    EXPECT_EQ(fresh.OnlyLoggedError(), "") << c.path;
  }
}

// The 405 is a plain answer: the request is logged, but with an empty error text.
TEST_F(Methods, GetOfACollectionIsRefusedWithoutError) {
  for (const char* method : {"GET", "HEAD", "POST"}) {
    Harness fresh(fs);
    auto rec = fresh.Do(method, "/disk/test/");
    EXPECT_EQ(rec.status, 405) << method;
    EXPECT_EQ(fresh.OnlyLoggedError(), "") << method;
  }
}

TEST_F(Methods, GetServesTheFileWithItsEntityTag) {
  auto rec = h.Do("GET", "/disk/test/ten.txt");
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.body, "0123456789");
  // The same tag is written out in the conditional test below; a change to the file's time or
  // contents in SetUp has to be carried into both.
  EXPECT_EQ(rec.sentHeader.Get("ETag"), "\"17a6101701650000a\"");
  EXPECT_EQ(rec.sentHeader.Get("Last-Modified"), "Mon, 01 Jan 2024 00:00:00 GMT");
  EXPECT_EQ(rec.sentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(h.OnlyLoggedError(), "");
}

// A matching If-None-Match gives 304 for GET but 412 for POST, since 304 is meant for GET and
// HEAD. Range ends are inclusive, so bytes=2-4 of "0123456789" is "234", and bytes=-3 is the last
// three bytes, "789".
TEST_F(Methods, ConditionalAndRangeRequestsUseTheTag) {
  const std::string tag = "\"17a6101701650000a\"";
  struct Case {
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* body;
  } cases[] = {
      {"GET", {{"If-None-Match", tag}}, 304, ""},
      {"POST", {{"If-None-Match", tag}}, 412, nullptr},
      {"GET", {{"If-None-Match", "\"other\""}}, 200, "0123456789"},
      {"GET", {{"If-Match", "\"other\""}}, 412, nullptr},
      {"GET", {{"Range", "bytes=2-4"}}, 206, "234"},
      {"GET", {{"Range", "bytes=-3"}}, 206, "789"},
  };
  for (const Case& c : cases) {
    Harness fresh(fs);
    auto rec = fresh.Do(c.method, "/disk/test/ten.txt", "", c.headers);
    const std::string what =
        std::string(c.method) + " " + c.headers[0].first + ": " + c.headers[0].second;
    EXPECT_EQ(rec.status, c.status) << what;
    // A null body means it is not compared, whereas the empty string of the 304 case demands an
    // empty body.
    if (c.body) {
      EXPECT_EQ(rec.body, c.body) << what;
    }
    EXPECT_EQ(fresh.OnlyLoggedError(), "") << what;
  }
}

// The prefix has to end at a path segment: /davdisk/test/ten.txt begins with the letters /dav but
// lies outside it. The second path names a file that exists in the tree and is still 404 without
// the prefix.
TEST_F(Methods, PrefixIsStrippedAndPathsOutsideItAreNotFound) {
  Harness prefixed(fs, "/dav");
  EXPECT_EQ(prefixed.Do("GET", "/dav/disk/test/ten.txt").body, "0123456789");
  EXPECT_EQ(prefixed.Do("GET", "/disk/test/ten.txt").status, 404);
  EXPECT_EQ(prefixed.Do("GET", "/davdisk/test/ten.txt").status, 404);
}

}  // namespace
