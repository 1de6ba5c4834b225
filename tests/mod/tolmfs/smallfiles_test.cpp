// The bytes of small files kept between GETs: used only while a stat shows
// the file unchanged, never for a file changed within the last second, and
// never more of them than the table holds.
#include "mod/tolmfs/tolmfile/smallfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include "mod/tolmfs/fastpaths.h"
#include "mod/tolmfs/tolmfile/localdir.h"
#include "support.h"

namespace {

using tolmfile::LocalDir;
using tolmfile::SmallFiles;
using tolmfs::Error;
using tolmfs::RequestContext;
using tolmfs::RequestScope;
using namespace tolmfs_test;

// One GET as the server makes it: open read-only, take the content from
// memory when the file offers it, else read it. "error: " and the text on
// a failure.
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
  return err ? "error: " + err.Text() : content;
}

// Whether the calling thread keeps bytes for the path that are still the
// file's.
bool Kept(const std::string& path) {
  struct stat st;
  tolmfile::Version v;
  return SmallFiles::Find(path, &st, &v) != nullptr;
}

// Waits until files last changed now count as settled.
void Settle() {
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
}

TEST(SmallFiles, EveryChangeBetweenTwoGetsIsSeenByTheSecond) {
  struct Case {
    const char* change;
    std::function<void(const TempDir&)> apply;
    std::string want;
  };
  const Case cases[] = {
      {"rewritten in place, same size", [](const TempDir& t) { Rewrite(t / "f", "HELLO"); },
       "HELLO"},
      {"replaced by a rename",
       [](const TempDir& t) {
         WriteFile(t / "g", "other content");
         ASSERT_EQ(::rename((t / "g").c_str(), (t / "f").c_str()), 0);
       },
       "other content"},
      {"truncated", [](const TempDir& t) { ASSERT_EQ(::truncate((t / "f").c_str(), 2), 0); }, "he"},
      {"grown", [](const TempDir& t) { WriteFile(t / "f", "hello, world"); }, "hello, world"},
      {"removed", [](const TempDir& t) { ASSERT_EQ(::unlink((t / "f").c_str()), 0); }, "error"},
  };
  SmallFiles::Clear();
  std::vector<TempDir> dirs(std::size(cases));
  for (TempDir& t : dirs) WriteFile(t / "f", "hello");
  Settle();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const TempDir& tmp = dirs[i];
    LocalDir dir(tmp.path());
    ASSERT_EQ(Get(dir, "/f"), "hello") << c.change;
    ASSERT_TRUE(Kept(tmp / "f")) << c.change << ": a settled small file is kept";
    ASSERT_EQ(Get(dir, "/f"), "hello") << c.change << ": from memory";
    c.apply(tmp);
    std::string got = Get(dir, "/f");
    if (c.want == "error") {
      EXPECT_EQ(got, "error: open " + tmp.path() + "/f: no such file or directory") << c.change;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.change;
  }
}

TEST(SmallFiles, AFileChangedWithinTheLastSecondOrTooLargeIsNotKept) {
  SmallFiles::Clear();
  TempDir tmp;
  WriteFile(tmp / "big", std::string(SmallFiles::kMaxBytes + 1, 'x'));
  WriteFile(tmp / "empty", "");
  Settle();
  WriteFile(tmp / "fresh", "just written");
  LocalDir dir(tmp.path());
  EXPECT_EQ(Get(dir, "/fresh"), "just written");
  EXPECT_EQ(Get(dir, "/big"), std::string(SmallFiles::kMaxBytes + 1, 'x'));
  EXPECT_EQ(Get(dir, "/empty"), "");
  EXPECT_FALSE(Kept(tmp / "fresh"));
  EXPECT_FALSE(Kept(tmp / "big"));
  EXPECT_FALSE(Kept(tmp / "empty"));
}

TEST(SmallFiles, AFileMadeUnreadableIsRefusedByTheNextGet) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);  // for the unprivileged child
  std::string got = AsNobody([&] {
    SmallFiles::Clear();
    ::mkdir((tmp / "d").c_str(), 0755);
    WriteFile(tmp / "d/f", "hello");
    Settle();
    LocalDir dir(tmp.path());
    std::string out = Get(dir, "/d/f") + "|" + Get(dir, "/d/f") + "|";
    out += Kept(tmp / "d/f") ? "kept|" : "not kept|";
    ::chmod((tmp / "d/f").c_str(), 0);
    out += Get(dir, "/d/f") + "|";
    ::chmod((tmp / "d/f").c_str(), 0644);
    out += Get(dir, "/d/f") + "|";
    // The file itself unchanged, its folder no longer searchable.
    ::chmod((tmp / "d").c_str(), 0644);
    out += Get(dir, "/d/f") + "|";
    ::chmod((tmp / "d").c_str(), 0755);
    return out + Get(dir, "/d/f");
  });
  const std::string f = tmp / "d/f";
  EXPECT_EQ(got, "hello|hello|kept|error: open " + f + ": permission denied|hello|error: open " +
                     f + ": permission denied|hello");
}

TEST(SmallFiles, MoreFilesThanKeptEachGetTheirOwnBytes) {
  SmallFiles::Clear();
  TempDir tmp;
  constexpr int kFiles = 4 * int(SmallFiles::kSlots);
  for (int i = 0; i < kFiles; ++i) WriteFile(tmp / ("f" + std::to_string(i)), std::to_string(i));
  Settle();
  LocalDir dir(tmp.path());
  for (int round = 0; round < 2; ++round) {
    int wrong = 0, kept = 0;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "f" + std::to_string(i);
      if (Get(dir, "/" + name) != std::to_string(i)) ++wrong;
      if (Get(dir, "/" + name) != std::to_string(i)) ++wrong;
    }
    for (int i = 0; i < kFiles; ++i) kept += Kept(tmp / ("f" + std::to_string(i)));
    EXPECT_EQ(wrong, 0) << "round " << round;
    EXPECT_GT(kept, 0) << "round " << round;
    EXPECT_LE(kept, int(SmallFiles::kSlots)) << "round " << round;
  }
}

}  // namespace
