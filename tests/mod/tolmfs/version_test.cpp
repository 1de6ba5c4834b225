// One notion of "this version of the file, settled" behind everything the
// local folders remember: on a file system whose times are whole seconds,
// two contents can show equal stat data, and no memo may then serve the
// first for the second.
#include "mod/tolmfs/tolmfile/version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "mod/tolmfs/fastpaths.h"
#include "mod/tolmfs/tolmfile/localdir.h"
#include "mod/tolmfs/tolmfile/smallfiles.h"
#include "support.h"

namespace {

using tolmfile::LocalDir;
using tolmfile::Version;
using tolmfs::Error;
using tolmfs::RequestContext;
using tolmfs::RequestScope;
using namespace tolmfs_test;

constexpr int kPut = O_RDWR | O_CREAT | O_TRUNC;

// Times as ext4 with 128-byte inodes keeps them: whole seconds.
void wholeSeconds(struct stat* st) {
  st->st_mtim.tv_nsec = 0;
  st->st_ctim.tv_nsec = 0;
  st->st_atim.tv_nsec = 0;
}

class CoarseTimes : public ::testing::Test {
 protected:
  void SetUp() override {
    tolmfile::SetStatAdjustForTests(wholeSeconds);
    tolmfile::SmallFiles::Clear();
  }
  void TearDown() override { tolmfile::SetStatAdjustForTests(nullptr); }

  // Waits for the early part of a second (past the few milliseconds by
  // which the file system's coarse clock may lag), so that what follows, a
  // few system calls, happens within one second of that clock.
  static void AtStartOfASecond() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const long ms = ts.tv_nsec / 1'000'000;
    if (ms < 20 || ms >= 500)
      std::this_thread::sleep_for(std::chrono::milliseconds((1020 - ms) % 1000));
  }
  // Waits until what was written now has settled.
  static void Settle() {
    std::this_thread::sleep_for(std::chrono::seconds(tolmfile::kSettleSeconds) +
                                std::chrono::milliseconds(100));
  }
  // The stat data as the folder shows it.
  static struct stat Seen(const std::string& path) {
    struct stat st {};
    tolmfile::StatPath(path.c_str(), &st);
    return st;
  }
  static bool SameData(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_mode == b.st_mode;
  }
};

// A PROPFIND's getcontenttype: look the name up, open it, take the type
// the file system remembers, else sniff it (here: "%PDF-" or plain) and
// tell the file. "known " or "sniffed " and the type.
std::string TypeOf(LocalDir& dir, const std::string& name) {
  RequestScope scope;
  RequestContext ctx{nullptr, &scope};
  Error err;
  dir.Stat(ctx, name, &err);
  if (err) return "error: " + err.Text();
  auto f = dir.OpenFile(ctx, name, O_RDONLY, 0, &err);
  if (err) return "error: " + err.Text();
  std::string type;
  if (tolmfs::KnownTypeOf(*f, &type)) return "known " + type;
  char buf[512];
  std::size_t n = f->Read(buf, &err);
  type = std::string_view(buf, n).starts_with("%PDF-") ? "application/pdf" : "text/plain";
  tolmfs::TellSniffedType(*f, type);
  f->Close();
  return "sniffed " + type;
}

// A GET's content: from memory when the file offers it, else read.
std::string Get(LocalDir& dir, const std::string& name) {
  RequestScope scope;
  RequestContext ctx{nullptr, &scope};
  Error err;
  auto f = dir.OpenFile(ctx, name, O_RDONLY, 0, &err);
  if (err) return "error: " + err.Text();
  std::string content;
  if (std::string_view v; tolmfs::ContentOf(*f, &v)) {
    content.assign(v);
  } else {
    char buf[64];
    for (std::size_t n; (n = f->Read(buf, &err)) > 0;) content.append(buf, n);
  }
  f->Close();
  return content;
}

void Put(LocalDir& dir, const std::string& name, std::string_view content) {
  RequestScope scope;
  RequestContext ctx{nullptr, &scope};
  Error err;
  auto f = dir.OpenFile(ctx, name, kPut, 0644, &err);
  ASSERT_TRUE(err.ok()) << err.Text();
  f->Write(content, &err);
  ASSERT_TRUE(f->Close().ok());
}

TEST_F(CoarseTimes, AChangeWithinTheSecondIsNeverHiddenByWhatWasRemembered) {
  struct Case {
    const char* change;
    std::function<void(LocalDir&, const TempDir&)> apply;
  };
  const Case cases[] = {
      {"rewritten in place", [](LocalDir&, const TempDir& t) { Rewrite(t / "f", "%PDF-"); }},
      {"uploaded twice, the second upload may reuse the first's freed inode",
       [](LocalDir& dir, const TempDir&) {
         Put(dir, "/f", "%PDF-");
         Put(dir, "/f", "%PDF-");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    TempDir tmp;
    LocalDir dir(tmp.path());
    AtStartOfASecond();
    Put(dir, "/f", "hello");
    const struct stat before = Seen(tmp / "f");
    EXPECT_EQ(TypeOf(dir, "/f"), "sniffed text/plain");
    EXPECT_EQ(Get(dir, "/f"), "hello");
    c.apply(dir, tmp);
    const struct stat after = Seen(tmp / "f");
    if (c.change == cases[0].change) {
      // What the test is about: nothing in the stat data tells the two apart.
      ASSERT_TRUE(SameData(before, after)) << "the second ended during the case";
    }
    EXPECT_EQ(TypeOf(dir, "/f"), "sniffed application/pdf");
    EXPECT_EQ(Get(dir, "/f"), "%PDF-");
  }
}

TEST_F(CoarseTimes, ASettledVersionIsRememberedAndEveryLaterChangeIsSeen) {
  TempDir tmp;
  WriteFile(tmp / "f", "hello");
  LocalDir dir(tmp.path());
  Settle();
  EXPECT_EQ(TypeOf(dir, "/f"), "sniffed text/plain");
  EXPECT_EQ(TypeOf(dir, "/f"), "known text/plain");
  EXPECT_EQ(Get(dir, "/f"), "hello");
  struct stat st;
  Version v;
  EXPECT_NE(tolmfile::SmallFiles::Find(tmp / "f", &st, &v), nullptr) << "kept";
  // However soon after, a change gets times of its own second.
  Rewrite(tmp / "f", "%PDF-");
  EXPECT_EQ(TypeOf(dir, "/f"), "sniffed application/pdf");
  EXPECT_EQ(Get(dir, "/f"), "%PDF-");
}

// A PROPFIND's Stat saw one file, whose open then waits for the first read;
// by then another is at the name. What is read, and remembered, is that
// other file's.
TEST_F(CoarseTimes, AnOpenThatWaitedReadsAndRemembersTheFileItFinds) {
  TempDir tmp;
  WriteFile(tmp / "f", "hello");
  LocalDir dir(tmp.path());
  Settle();
  EXPECT_EQ(Get(dir, "/f"), "hello");  // a settled version that opened
  RequestScope scope;
  RequestContext ctx{nullptr, &scope};
  Error err;
  EXPECT_EQ(dir.Stat(ctx, "/f", &err)->Size(), 5);
  auto f = dir.OpenFile(ctx, "/f", O_RDONLY, 0, &err);
  ASSERT_TRUE(err.ok()) << err.Text();
  WriteFile(tmp / "g", "%PDF-1.4 another file");
  ASSERT_EQ(::rename((tmp / "g").c_str(), (tmp / "f").c_str()), 0);
  char buf[64];
  std::size_t n = f->Read(buf, &err);
  EXPECT_EQ(std::string(buf, n), "%PDF-1.4 another file");
  EXPECT_EQ(f->Stat(&err)->Size(), 21);
  tolmfs::TellSniffedType(*f, "application/pdf");
  f->Close();
  EXPECT_EQ(TypeOf(dir, "/f"), "sniffed application/pdf") << "the new file has not settled";
}

}  // namespace
