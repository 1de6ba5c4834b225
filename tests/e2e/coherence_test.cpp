// What the server remembers between requests (that a file opened before,
// the type sniffed from a file without extension, a small file's bytes)
// never hides a change that another process or the server itself made on
// the disk: the next request sees it, also where the file system's times
// are too coarse to tell the two versions apart.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// What a GET and a Depth 1 PROPFIND of the folder show of one file.
struct Seen {
  int get = 0;
  std::string body, type;
  bool listed = false;
  std::string listedType, listedLength;
};

std::string Between(const std::string& s, std::size_t from, const std::string& open,
                    const std::string& close) {
  std::size_t a = s.find(open, from);
  if (a == std::string::npos) return "";
  a += open.size();
  std::size_t b = s.find(close, a);
  return b == std::string::npos ? "" : s.substr(a, b - a);
}

// On one connection throughout, so that every request is served by the
// same thread and meets what that thread remembers.
Seen Look(Conn& c, const std::string& name) {
  Seen s;
  Response g = c.Do(Req("GET", "/disk/test/d/" + name));
  s.get = g.status;
  s.body = g.body;
  s.type = g.Get("Content-Type");
  Response p = c.Do(Req("PROPFIND", "/disk/test/d/", "Depth: 1\r\n"));
  std::size_t at = p.body.find("<D:href>/disk/test/d/" + name + "</D:href>");
  s.listed = at != std::string::npos;
  if (s.listed) {
    s.listedType = Between(p.body, at, "<D:getcontenttype>", "</D:getcontenttype>");
    s.listedLength = Between(p.body, at, "<D:getcontentlength>", "</D:getcontentlength>");
  }
  return s;
}

// Writes over the file in place; again while the system's clock has not
// moved its times yet, so that the change can be seen at all.
void Rewrite(const std::string& path, const std::string& content) {
  struct stat before {};
  ::stat(path.c_str(), &before);
  for (int i = 0; i < 200; ++i) {
    FILE* f = std::fopen(path.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    struct stat now {};
    ::stat(path.c_str(), &now);
    if (now.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
        now.st_mtim.tv_sec != before.st_mtim.tv_sec)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  FAIL() << "the modification time never moved";
}

// Waits until files written now are old enough for the server to keep
// their bytes between GETs (it keeps none changed within the last second).
void Settle() {
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
}

TEST(Coherence, EveryChangeToAFileIsSeenByTheNextRequest) {
  struct Case {
    const char* change;
    std::function<void(const TempDir&)> apply;
    Seen want;
  };
  const std::string plain = "text/plain; charset=utf-8";
  const Case cases[] = {
      {"rewritten in place, same size",
       [](const TempDir& d) { Rewrite(d.path() + "/web/d/f", "%PDF-"); },
       {200, "%PDF-", "application/pdf", true, "application/pdf", "5"}},
      {"replaced by a rename",
       [](const TempDir& d) {
         d.Write("web/d/new", "<html><body>x</body></html>");
         ASSERT_EQ(::rename((d.path() + "/web/d/new").c_str(), (d.path() + "/web/d/f").c_str()), 0);
       },
       {200, "<html><body>x</body></html>", "text/html; charset=utf-8", true,
        "text/html; charset=utf-8", "27"}},
      {"truncated",
       [](const TempDir& d) { ASSERT_EQ(::truncate((d.path() + "/web/d/f").c_str(), 0), 0); },
       {200, "", plain, true, plain, "0"}},
      {"removed",
       [](const TempDir& d) { ASSERT_EQ(::unlink((d.path() + "/web/d/f").c_str()), 0); },
       {404, "Not Found", plain, false, "", ""}},
  };
  std::vector<TempDir> dirs(std::size(cases));
  for (TempDir& dir : dirs) {
    dir.Write("web/d/f", "hello");
    dir.Mkdir("mod");
  }
  Settle();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const TempDir& dir = dirs[i];
    SCOPED_TRACE(c.change);
    Server server(dir.path());
    Conn conn(server.port());
    for (int warm = 0; warm < 2; ++warm) {
      Seen s = Look(conn, "f");
      ASSERT_EQ(s.get, 200);
      ASSERT_EQ(s.type, plain);
      ASSERT_EQ(s.listedType, plain);
    }
    c.apply(dir);
    Seen s = Look(conn, "f");
    EXPECT_EQ(s.get, c.want.get);
    EXPECT_EQ(s.body, c.want.body);
    EXPECT_EQ(s.type, c.want.type);
    EXPECT_EQ(s.listed, c.want.listed);
    EXPECT_EQ(s.listedType, c.want.listedType);
    EXPECT_EQ(s.listedLength, c.want.listedLength);
  }
}

TEST(Coherence, AFileMadeUnreadableIsRefusedByTheNextRequest) {
  TempDir dir;
  std::string f = dir.Write("web/d/f", "hello");
  dir.Mkdir("mod");
  dir.Mkdir("config");
  ::chmod((dir.path() + "/web").c_str(), 0755);
  ::chmod((dir.path() + "/web/d").c_str(), 0755);
  ::chmod(f.c_str(), 0644);
  Settle();
  auto server = Server::AsNobody(dir.path());
  Conn conn(server->port());
  for (int warm = 0; warm < 2; ++warm) {
    Seen s = Look(conn, "f");
    ASSERT_EQ(s.get, 200);
    ASSERT_TRUE(s.listed);
  }
  ASSERT_EQ(::chmod(f.c_str(), 0), 0);
  Seen s = Look(conn, "f");
  EXPECT_EQ(s.get, 404);
  EXPECT_FALSE(s.listed) << "an unreadable file is left out of a listing";
  ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
  s = Look(conn, "f");
  EXPECT_EQ(s.get, 200);
  EXPECT_TRUE(s.listed);
}

// A file system whose times are whole seconds (ext4 with 128-byte inodes),
// loop-mounted for the test; skipped where the test may not mount one.
class CoarseMount {
 public:
  explicit CoarseMount(const TempDir& dir) : image_(dir.path() + "/coarse.img") {
    point_ = dir.Mkdir("coarse");
    std::string mkfs = "truncate -s 16M " + image_ + " && mkfs.ext4 -q -F -I 128 " + image_ +
                       " >/dev/null 2>&1 && mount -o loop " + image_ + " " + point_ +
                       " >/dev/null 2>&1";
    mounted_ = std::system(mkfs.c_str()) == 0;
  }
  ~CoarseMount() {
    if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& path() const { return point_; }

 private:
  std::string image_, point_;
  bool mounted_ = false;
};

// Waits for the early part of a second (past the few milliseconds by which
// the file system's coarse clock may lag), so that a few requests that
// follow fall within one second of the file system.
void AtStartOfASecond() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const long ms = ts.tv_nsec / 1'000'000;
  if (ms < 20 || ms >= 400)
    std::this_thread::sleep_for(std::chrono::milliseconds((1020 - ms) % 1000));
}

TEST(Coherence, TwoVersionsWithinOneSecondOfACoarseClockAreToldApart) {
  TempDir dir;
  CoarseMount coarse(dir);
  if (!coarse.mounted()) GTEST_SKIP() << "no loop mount here";
  ASSERT_EQ(::symlink(coarse.path().c_str(), (dir.path() + "/web").c_str()), 0);
  dir.Mkdir("web/d");
  dir.Mkdir("mod");
  Server server(dir.path());
  Conn conn(server.port());
  const std::string plain = "text/plain; charset=utf-8", pdf = "application/pdf";
  struct Case {
    const char* change;
    const char* name;
    std::function<void()> write, rewrite;
  };
  auto put = [&](const std::string& name, const std::string& body) {
    EXPECT_LT(conn.Do(Req("PUT", "/disk/test/d/" + name, "", body)).status, 300);
  };
  const std::string f = dir.path() + "/web/d/f";
  const Case cases[] = {
      {"rewritten in place by another program", "f", [&] { dir.Write("web/d/f", "hello"); },
       [&] {
         FILE* out = std::fopen(f.c_str(), "r+");
         ASSERT_NE(out, nullptr);
         std::fputs("%PDF-", out);
         std::fclose(out);
       }},
      {"uploaded twice, the second upload may reuse the first's freed inode", "g",
       [&] { put("g", "hello"); },
       [&] {
         put("g", "%PDF-");
         put("g", "%PDF-");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    AtStartOfASecond();
    c.write();
    Seen s = Look(conn, c.name);
    ASSERT_EQ(s.listedType, plain);
    ASSERT_EQ(s.type, plain);
    c.rewrite();
    s = Look(conn, c.name);
    EXPECT_EQ(s.body, "%PDF-");
    EXPECT_EQ(s.type, pdf);
    EXPECT_EQ(s.listedType, pdf);
  }
}

// More files than the server remembers types for: every answer is still
// the file's own type, on the first listing and the next.
TEST(Coherence, ManyMoreFilesThanRememberedStillGetTheirOwnTypes) {
  TempDir dir;
  constexpr int kFiles = 6000;
  for (int i = 0; i < kFiles; ++i)
    dir.Write("web/d/f" + std::to_string(i), i % 2 ? "%PDF-1.4" : "plain text");
  dir.Mkdir("mod");
  Server server(dir.path());
  for (int round = 0; round < 2; ++round) {
    Conn c(server.port());
    Response p = c.Do(Req("PROPFIND", "/disk/test/d/", "Depth: 1\r\n"));
    ASSERT_EQ(p.status, 207);
    // One pass over the responses, in the order listed.
    int wrong = 0, seen = 0;
    const std::string href = "<D:href>/disk/test/d/f";
    for (std::size_t at = p.body.find(href); at != std::string::npos;
         at = p.body.find(href, at + 1)) {
      int i = std::atoi(p.body.c_str() + at + href.size());
      ++seen;
      std::string type = Between(p.body, at, "<D:getcontenttype>", "</D:getcontenttype>");
      if (type != (i % 2 ? "application/pdf" : "text/plain; charset=utf-8")) ++wrong;
    }
    EXPECT_EQ(seen, kFiles) << "round " << round;
    EXPECT_EQ(wrong, 0) << "round " << round;
  }
}

}  // namespace
}  // namespace e2e
