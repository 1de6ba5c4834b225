// What a lock stops, over the real binary: every spelling of a locked
// resource meets its lock, a request's own lock covers nothing else, a
// collection's members' locks stop its removal, and DELETE and MOVE end the
// locks of what they remove, as clients' save sequences need.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string kLockInfo =
    "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype><D:owner>me</D:owner></D:lockinfo>";

class LockRules : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("web/a.txt", "alpha");
    dir_.Write("web/b.txt", "bravo");
    dir_.Write("web/d/x.txt", "x");
    dir_.Write("web/e/y.txt", "y");
    dir_.Mkdir("mod");
    server_ = std::make_unique<Server>(dir_.path());
  }
  std::string Web(std::string_view rel) const { return dir_.path() + "/web/" + std::string(rel); }
  std::string Lock(Conn& c, std::string_view target, std::string_view headers = "") {
    Response r = c.Do(Req("LOCK", target, headers, kLockInfo));
    EXPECT_LT(r.status, 300) << target;
    return TokenOf(r);
  }
  int Unlock(Conn& c, std::string_view token) {
    return c.Do(Req("UNLOCK", "/disk/test/", "Lock-Token: <" + std::string(token) + ">\r\n"))
        .status;
  }
  // Every file below web/ with its content.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> m;
    const std::string root = dir_.path() + "/web";
    for (auto& e : fs::recursive_directory_iterator(root))
      m[e.path().string().substr(root.size())] =
          e.is_directory() ? "<dir>" : ReadFile(e.path().string());
    return m;
  }

  TempDir dir_;
  std::unique_ptr<Server> server_;
};

TEST_F(LockRules, EverySpellingOfALockedResourceMeetsItsLock) {
  Conn c(server_->port());
  const std::string token = Lock(c, "/disk/test/a.txt");
  const auto before = Files();
  // Destinations the file system reads as /test/a.txt.
  for (std::string dest :
       {"http://localhost/test/a.txt", "/test/a.txt", "test/a.txt", "/disk//test/a.txt",
        "/disk/test/./a.txt", "/disk/../test/a.txt", "http://localhost/disk/test/sub/../a.txt"}) {
    for (std::string method : {"COPY", "MOVE"}) {
      SCOPED_TRACE(method + " onto " + dest);
      EXPECT_EQ(
          c.Do(Req(method, "/disk/test/b.txt", "Destination: " + dest + "\r\nOverwrite: T\r\n"))
              .status,
          423);
    }
  }
  // A request path that climbs out of the share's prefix and back.
  for (std::string method : {"PUT", "DELETE", "LOCK"}) {
    SCOPED_TRACE(method);
    const std::string body = method == "LOCK" ? kLockInfo : method == "PUT" ? "new" : "";
    EXPECT_EQ(c.Do(Req(method, "/disk/test%2f..%2f..%2ftest/a.txt", "", body)).status, 423);
  }
  EXPECT_EQ(Files(), before);

  // A tag names the resource the same way.
  EXPECT_EQ(c.Do(Req("PUT", "/disk/test/a.txt",
                     "If: <http://localhost/test/a.txt> (<" + token + ">)\r\n", "new"))
                .status,
            201);
  EXPECT_EQ(ReadFile(Web("a.txt")), "new");
}

TEST_F(LockRules, AListNamingOnesOwnLockCoversNothingElse) {
  Conn c(server_->port());
  const std::string theirs = Lock(c, "/disk/test/a.txt");
  const std::string mine = Lock(c, "/disk/test/mine.txt");
  const std::string own = "If: <http://localhost/disk/test/mine.txt> (<" + mine + ">)\r\n";
  const auto before = Files();
  struct Case {
    std::string method, target, headers;
    int status;
  };
  // A locked destination must be covered by the list itself (412); any
  // other resource changed by a confirmed request must be covered by some
  // token it submitted (423).
  const Case cases[] = {
      {"PUT", "/disk/test/a.txt", "", 423},
      {"DELETE", "/disk/test/a.txt", "", 423},
      {"PROPPATCH", "/disk/test/a.txt", "", 423},
      {"COPY", "/disk/test/b.txt", "Destination: /disk/test/a.txt\r\n", 412},
      {"MOVE", "/disk/test/b.txt", "Destination: /disk/test/a.txt\r\nOverwrite: T\r\n", 412},
      {"MOVE", "/disk/test/a.txt", "Destination: /disk/test/c.txt\r\n", 423},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target + " " + k.headers);
    const std::string body =
        k.method == "PROPPATCH"
            ? "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><x:p xmlns:x=\"urn:x\"/>"
              "</D:prop></D:set></D:propertyupdate>"
        : k.method == "PUT" ? "new"
                            : "";
    EXPECT_EQ(c.Do(Req(k.method, k.target, own + k.headers, body)).status, k.status);
  }
  EXPECT_EQ(Files(), before);
  // Naming the other's token too lets it through.
  EXPECT_EQ(c.Do(Req("PUT", "/disk/test/a.txt",
                     "If: <http://localhost/disk/test/mine.txt> (<" + mine +
                         ">) <http://localhost/disk/test/a.txt> (<" + theirs + ">)\r\n",
                     "new"))
                .status,
            201);
}

TEST_F(LockRules, OfficeSavesThroughATemporaryFile) {
  Conn c(server_->port());
  dir_.Write("web/doc.docx", "old");
  const std::string doc = Lock(c, "/disk/test/doc.docx");
  Response tmpLock = c.Do(Req("LOCK", "/disk/test/~WRD0001.tmp", "", kLockInfo));
  ASSERT_EQ(tmpLock.status, 201);
  const std::string tmp = TokenOf(tmpLock);
  EXPECT_EQ(c.Do(Req("PUT", "/disk/test/~WRD0001.tmp", "If: (<" + tmp + ">)\r\n", "new")).status,
            201);
  EXPECT_EQ(Unlock(c, doc), 204);
  EXPECT_EQ(c.Do(Req("MOVE", "/disk/test/~WRD0001.tmp",
                     "Destination: http://localhost/disk/test/doc.docx\r\nOverwrite: T\r\n"
                     "If: <http://localhost/disk/test/~WRD0001.tmp> (<" +
                         tmp + ">)\r\n"))
                .status,
            204);
  EXPECT_EQ(ReadFile(Web("doc.docx")), "new");
  EXPECT_FALSE(fs::exists(Web("~WRD0001.tmp")));
  // The temporary file's lock went with it.
  EXPECT_EQ(c.Do(Req("PUT", "/disk/test/~WRD0001.tmp", "", "again")).status, 201);
  EXPECT_EQ(Unlock(c, tmp), 409);
}

TEST_F(LockRules, DeleteAndMoveEndTheLocksOfWhatTheyRemove) {
  Conn c(server_->port());
  // A file deleted by its lock holder.
  const std::string a = Lock(c, "/disk/test/a.txt");
  EXPECT_EQ(c.Do(Req("DELETE", "/disk/test/a.txt", "If: (<" + a + ">)\r\n")).status, 204);
  EXPECT_EQ(c.Do(Req("PUT", "/disk/test/a.txt", "", "again")).status, 201);
  EXPECT_EQ(Unlock(c, a), 409);

  // A folder locked with depth infinity, moved away.
  const std::string d = Lock(c, "/disk/test/d");
  EXPECT_EQ(c.Do(Req("MOVE", "/disk/test/d", "Destination: /disk/test/d2\r\nIf: (<" + d + ">)\r\n"))
                .status,
            201);
  EXPECT_EQ(c.Do(Req("MKCOL", "/disk/test/d")).status, 201);
  EXPECT_EQ(c.Do(Req("PUT", "/disk/test/d/x.txt", "", "new")).status, 201);
  EXPECT_EQ(Unlock(c, d), 409);

  // A MOVE that names both locks: the source's ends, the destination's
  // stays and holds the moved file.
  const std::string src = Lock(c, "/disk/test/b.txt");
  const std::string dst = Lock(c, "/disk/test/e/y.txt");
  EXPECT_EQ(c.Do(Req("MOVE", "/disk/test/b.txt",
                     "Destination: /disk/test/e/y.txt\r\nOverwrite: T\r\n"
                     "If: <http://localhost/disk/test/b.txt> (<" +
                         src + ">) <http://localhost/disk/test/e/y.txt> (<" + dst + ">)\r\n"))
                .status,
            204);
  EXPECT_EQ(ReadFile(Web("e/y.txt")), "bravo");
  EXPECT_EQ(c.Do(Req("PUT", "/disk/test/b.txt", "", "again")).status, 201);
  EXPECT_EQ(c.Do(Req("PUT", "/disk/test/e/y.txt", "", "over")).status, 423);
  EXPECT_EQ(Unlock(c, src), 409);
  EXPECT_EQ(Unlock(c, dst), 204);

  // A refused or failed removal ends nothing.
  const std::string kept = Lock(c, "/disk/test/kept.txt");
  EXPECT_EQ(c.Do(Req("MOVE", "/disk/test/kept.txt",
                     "Destination: /disk/test/none/k.txt\r\nIf: (<" + kept + ">)\r\n"))
                .status,
            403);
  EXPECT_EQ(c.Do(Req("PUT", "/disk/test/kept.txt", "", "x")).status, 423);
  EXPECT_EQ(Unlock(c, kept), 204);
}

TEST_F(LockRules, AMemberLockedByAnotherStopsItsCollection) {
  Conn c(server_->port());
  const std::string member = Lock(c, "/disk/test/d/x.txt");
  const auto before = Files();
  struct Case {
    std::string method, target, headers;
  };
  const Case cases[] = {
      {"DELETE", "/disk/test/d", ""},
      {"MOVE", "/disk/test/d", "Destination: /disk/test/moved\r\n"},
      {"COPY", "/disk/test/e", "Destination: /disk/test/d\r\n"},
      {"MOVE", "/disk/test/e", "Destination: /disk/test/d\r\nOverwrite: T\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target + " " + k.headers);
    EXPECT_EQ(c.Do(Req(k.method, k.target, k.headers)).status, 423);
  }
  EXPECT_EQ(Files(), before);
  // A COPY that does not replace the folder does not touch the member.
  EXPECT_EQ(
      c.Do(Req("COPY", "/disk/test/e", "Destination: /disk/test/d\r\nOverwrite: F\r\n")).status,
      412);
  // Once the member is free, the folder goes.
  EXPECT_EQ(Unlock(c, member), 204);
  EXPECT_EQ(c.Do(Req("DELETE", "/disk/test/d")).status, 204);
  EXPECT_FALSE(fs::exists(Web("d")));
}

}  // namespace
}  // namespace e2e
