// The names of folders kept between listings: used only while an fstat
// shows the folder unchanged, never for a folder changed within the last
// two seconds, and never more of them than the table holds.
#include "mod/tolmfs/tolmfile/listednames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "mod/tolmfs/fastpaths.h"
#include "mod/tolmfs/tolmfile/localdir.h"
#include "support.h"

namespace {

using tolmfile::ListedNames;
using tolmfile::LocalDir;
using tolmfs::Error;
using tolmfs::RequestContext;
using tolmfs::RequestScope;
using namespace tolmfs_test;

// A PROPFIND's listing: open the folder read-only and take its names,
// sorted here (the order is the operating system's), joined by ",";
// "error: " and the text on a failure.
std::string List(LocalDir& dir, const std::string& name) {
  RequestScope scope;
  RequestContext ctx{nullptr, &scope};
  Error err;
  auto f = dir.OpenFile(ctx, name, O_RDONLY, 0, &err);
  if (err) return "error: " + err.Text();
  std::vector<std::string> names = tolmfs::ReaddirNames(*f, &err);
  f->Close();
  if (err) return "error: " + err.Text();
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// Whether the calling thread keeps names for the folder that are still
// its own.
bool Kept(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<std::string> names;
  tolmfile::Version seen;
  const bool kept = ListedNames::Find(fd, path, &names, &seen);
  ::close(fd);
  return kept;
}

void Settle() {
  std::this_thread::sleep_for(std::chrono::seconds(tolmfile::kSettleSeconds) +
                              std::chrono::milliseconds(100));
}

// Times as ext4 with 128-byte inodes keeps them: whole seconds.
void wholeSeconds(struct stat* st) {
  st->st_mtim.tv_nsec = 0;
  st->st_ctim.tv_nsec = 0;
  st->st_atim.tv_nsec = 0;
}

TEST(ListedNames, EveryChangeBetweenTwoListingsIsSeenByTheSecond) {
  struct Case {
    const char* change;
    std::function<void(const TempDir&)> apply;
    std::string want;
  };
  const Case cases[] = {
      {"an entry added", [](const TempDir& t) { WriteFile(t / "d/c", "c"); }, "a,b,c"},
      {"an entry removed", [](const TempDir& t) { ASSERT_EQ(::unlink((t / "d/a").c_str()), 0); },
       "b"},
      {"an entry renamed",
       [](const TempDir& t) { ASSERT_EQ(::rename((t / "d/a").c_str(), (t / "d/z").c_str()), 0); },
       "b,z"},
      {"an entry replaced by a rename over it",
       [](const TempDir& t) { ASSERT_EQ(::rename((t / "d/a").c_str(), (t / "d/b").c_str()), 0); },
       "b"},
      {"another folder renamed over the folder",
       [](const TempDir& t) {
         ASSERT_EQ(::mkdir((t / "e").c_str(), 0755), 0);
         WriteFile(t / "e/x", "x");
         ASSERT_EQ(::unlink((t / "d/a").c_str()), 0);
         ASSERT_EQ(::unlink((t / "d/b").c_str()), 0);
         ASSERT_EQ(::rename((t / "e").c_str(), (t / "d").c_str()), 0);
       },
       "x"},
      {"the folder removed",
       [](const TempDir& t) { ASSERT_EQ(::system(("rm -r " + (t / "d")).c_str()), 0); }, "error"},
  };
  ListedNames::Clear();
  std::vector<TempDir> dirs(std::size(cases));
  for (TempDir& t : dirs) {
    ASSERT_EQ(::mkdir((t / "d").c_str(), 0755), 0);
    WriteFile(t / "d/a", "a");
    WriteFile(t / "d/b", "b");
  }
  Settle();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const TempDir& tmp = dirs[i];
    LocalDir dir(tmp.path());
    ASSERT_EQ(List(dir, "/d"), "a,b") << c.change;
    ASSERT_TRUE(Kept(tmp / "d")) << c.change << ": a settled folder is kept";
    ASSERT_EQ(List(dir, "/d"), "a,b") << c.change << ": from memory";
    c.apply(tmp);
    std::string got = List(dir, "/d");
    if (c.want == "error") {
      EXPECT_EQ(got, "error: open " + tmp.path() + "/d: no such file or directory") << c.change;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.change;
  }
}

TEST(ListedNames, AFolderChangedWithinTheLastSecondsOrTooLargeIsNotKept) {
  ListedNames::Clear();
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "big").c_str(), 0755), 0);
  // Names of 100 bytes and their ends, past the bound.
  const std::size_t n = ListedNames::kMaxBytes / 101 + 1;
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = std::to_string(i);
    WriteFile(tmp / ("big/" + name + std::string(100 - name.size(), 'x')), "");
  }
  ASSERT_EQ(::mkdir((tmp / "empty").c_str(), 0755), 0);
  Settle();
  ASSERT_EQ(::mkdir((tmp / "fresh").c_str(), 0755), 0);
  WriteFile(tmp / "fresh/a", "a");
  LocalDir dir(tmp.path());
  EXPECT_EQ(List(dir, "/fresh"), "a");
  const std::string big = List(dir, "/big");
  EXPECT_EQ(std::size_t(std::count(big.begin(), big.end(), ',')), n - 1);
  EXPECT_EQ(List(dir, "/empty"), "");
  EXPECT_FALSE(Kept(tmp / "fresh"));
  EXPECT_FALSE(Kept(tmp / "big"));
  EXPECT_FALSE(Kept(tmp / "empty"));
}

// On a file system whose times are whole seconds, a folder listed and then
// changed within one second shows the same stat data before and after:
// it was never kept, so the second listing reads the folder.
TEST(ListedNames, AChangeWithinTheSecondOfTheListingIsSeen) {
  tolmfile::SetStatAdjustForTests(wholeSeconds);
  ListedNames::Clear();
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "d").c_str(), 0755), 0);
  LocalDir dir(tmp.path());
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const long ms = ts.tv_nsec / 1'000'000;
  if (ms < 20 || ms >= 500)
    std::this_thread::sleep_for(std::chrono::milliseconds((1020 - ms) % 1000));
  WriteFile(tmp / "d/a", "a");
  EXPECT_EQ(List(dir, "/d"), "a");
  WriteFile(tmp / "d/b", "b");
  EXPECT_EQ(List(dir, "/d"), "a,b");
  EXPECT_FALSE(Kept(tmp / "d"));
  tolmfile::SetStatAdjustForTests(nullptr);
}

TEST(ListedNames, MoreFoldersThanKeptEachGetTheirOwnNames) {
  ListedNames::Clear();
  TempDir tmp;
  constexpr int kFolders = 3 * int(ListedNames::kSlots);
  for (int i = 0; i < kFolders; ++i) {
    const std::string d = tmp / ("d" + std::to_string(i));
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    WriteFile(d + "/" + std::to_string(i), "");
  }
  Settle();
  LocalDir dir(tmp.path());
  for (int round = 0; round < 2; ++round) {
    int wrong = 0, kept = 0;
    for (int i = 0; i < kFolders; ++i) {
      const std::string name = "/d" + std::to_string(i);
      if (List(dir, name) != std::to_string(i)) ++wrong;
      if (List(dir, name) != std::to_string(i)) ++wrong;
    }
    for (int i = 0; i < kFolders; ++i) kept += Kept(tmp / ("d" + std::to_string(i)));
    EXPECT_EQ(wrong, 0) << "round " << round;
    EXPECT_EQ(kept, int(ListedNames::kSlots)) << "round " << round << ": the latest ones";
  }
}

TEST(ListedNames, AFolderMadeUnsearchableIsRefusedByTheNextListing) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);  // for the unprivileged child
  std::string got = AsNobody([&] {
    ListedNames::Clear();
    ::mkdir((tmp / "d").c_str(), 0755);
    WriteFile(tmp / "d/a", "a");
    Settle();
    LocalDir dir(tmp.path());
    std::string out = List(dir, "/d") + "|" + List(dir, "/d") + "|";
    out += Kept(tmp / "d") ? "kept|" : "not kept|";
    // Still readable, no longer searchable: its entries cannot be looked up.
    ::chmod((tmp / "d").c_str(), 0644);
    out += List(dir, "/d") + "|";
    ::chmod((tmp / "d").c_str(), 0755);
    return out + List(dir, "/d");
  });
  EXPECT_EQ(got, "a|a|kept|error: lstat " + (tmp / "d/a") + ": permission denied|a");
}

}  // namespace
