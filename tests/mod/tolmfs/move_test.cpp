// Renames between two root folders: a plain rename when the system allows
// it, and the copy-then-remove path when it answers EXDEV (injected here,
// since a test cannot count on two file systems).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "share_fixture.h"

namespace {

using namespace tolmfs_test;
using tolmfs::Error;
using Lines = std::vector<std::string>;

// Moves files and trees through the router from one root folder (/disk/test, kept in web) to
// another (/disk/test2, kept in mod) and checks both sides on the disk. The fixture swaps single
// system calls in the source folder's ops: a rename that answers EXDEV forces the copy, and a
// write that runs out of space breaks it off halfway. A swapped call stays until it is replaced,
// so tests set it before the Rename it is meant for. Listing returns names in directory order, so
// it is compared only where at most one entry is expected.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

// The step of 7 alone would repeat every 26 bytes; i / 1000 shifts the letters at each thousand,
// so misplaced or repeated blocks are noticed. Byte 0 is "a", byte 1 is "h", and byte 1000 is 7001
// % 26 = 7, again "h", where it would be "g" without the shift.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 1000) % 26);
  return s;
}

int64_t MtimeNs(const std::string& p) {
  struct stat st;
  ::lstat(p.c_str(), &st);
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

class MoveTest : public ShareTest {
 protected:
  void SetUp() override {
    ShareTest::SetUp();
    AddBoth();
  }
  // Every rename between the two folders answers EXDEV.
  void CrossDevice() {
    test->Filesystem->dir.ops.rename = [](const char*, const char*) {
      errno = EXDEV;
      return -1;
    };
  }
  // Writes fail with ENOSPC once `allowed` calls have gone through.
  void FailWritesAfter(int allowed) {
    // Set on the source folder only, yet it stops the copy, because the data written to the
    // destination goes through these ops as well. The count lives inside the lambda, so every call
    // of this method starts it afresh.
    test->Filesystem->dir.ops.write = [left = allowed](int fd, const void* buf,
                                                       std::size_t n) mutable -> ssize_t {
      // With allowed = 1 the first call sees 1 and passes, the second sees 0 and fails; with 0 the
      // very first fails.
      if (left-- <= 0) {
        errno = ENOSPC;
        return -1;
      }
      return ::write(fd, buf, n);
    };
  }
};

TEST_F(MoveTest, ARenameBetweenRootFoldersMovesTheFile) {
  WriteFile(web + "/a.txt", "abc");
  ASSERT_TRUE(router().Rename(ctx, "/disk/test/a.txt", "/disk/test2/a.txt").ok());
  EXPECT_FALSE(Exists(web + "/a.txt"));
  EXPECT_EQ(ReadFile(mod + "/a.txt"), "abc");
  // The whole log is compared, so an extra line or another order fails the test too.
  EXPECT_EQ(TakeLines(),
            (Lines{"Rename called from /test/a.txt to /test2/a.txt", "Requesting Root Path:  /test",
                   "Requesting Root Path:  /test2", "[Tolmdir] /test /test/a.txt/ /a.txt/",
                   "[Tolmdir] /test2 /test2/a.txt/ /a.txt/",
                   "[Tolmdir] Rename called from /a.txt/ to /a.txt/"}));
}

TEST_F(MoveTest, AcrossFileSystemsAFileIsCopiedThenRemoved) {
  CrossDevice();
  const std::string big = Pattern(100 * 1024 + 17);  // several buffers and a tail
  WriteFile(web + "/a.bin", big);
  ::chmod((web + "/a.bin").c_str(), 0640);
  const struct timespec times[2] = {{5, 0}, {1600000000, 42}};
  ::utimensat(AT_FDCWD, (web + "/a.bin").c_str(), times, 0);
  WriteFile(mod + "/b.bin", "old content is replaced");

  ASSERT_TRUE(router().Rename(ctx, "/disk/test/a.bin", "/disk/test2/b.bin").ok());
  EXPECT_FALSE(Exists(web + "/a.bin"));
  EXPECT_EQ(ReadFile(mod + "/b.bin"), big);
  EXPECT_EQ(PermOf(mod + "/b.bin"), 0640u);
  // 1600000000 seconds and 42 nanoseconds: the copy must carry over the modification time in full.
  EXPECT_EQ(MtimeNs(mod + "/b.bin"), 1600000000000000042LL);
  EXPECT_EQ(Listing(mod), Lines{"b.bin"}) << "no temporary left behind";
}

TEST_F(MoveTest, AcrossFileSystemsATreeIsCopiedWithItsModes) {
  CrossDevice();
  const std::string src = web + "/tree";
  ::mkdir(src.c_str(), 0750);
  ::mkdir((src + "/ro").c_str(), 0755);
  // The contents go in before the directory becomes 0555, since an ordinary user cannot add
  // entries to a read-only directory. The move meets the same limit when it fills its copy and
  // when it empties the source.
  WriteFile(src + "/ro/f", "inner");
  ::chmod((src + "/ro/f").c_str(), 0600);
  ::chmod((src + "/ro").c_str(), 0555);
  WriteFile(src + "/top", "top");
  ::mkdir((src + "/empty").c_str(), 0700);
  ASSERT_EQ(::symlink("ro/f", (src + "/link").c_str()), 0);

  ASSERT_TRUE(router().Rename(ctx, "/disk/test/tree", "/disk/test2/moved").ok());
  const std::string dst = mod + "/moved";
  EXPECT_FALSE(Exists(src));
  EXPECT_EQ(PermOf(dst), 0750u);
  EXPECT_EQ(PermOf(dst + "/ro"), 0555u);
  EXPECT_EQ(PermOf(dst + "/ro/f"), 0600u);
  EXPECT_EQ(PermOf(dst + "/empty"), 0700u);
  EXPECT_EQ(ReadFile(dst + "/ro/f"), "inner");
  EXPECT_EQ(ReadFile(dst + "/top"), "top");
  char target[64] = {};
  // readlink adds no final NUL. The zeroed buffer and the one byte held back supply it.
  ASSERT_GT(::readlink((dst + "/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "ro/f") << "a link is moved as a link";
}

TEST_F(MoveTest, AFailedCopyLeavesBothSidesAsTheyWere) {
  CrossDevice();
  const std::string big = Pattern(80 * 1024);
  struct Case {
    const char* what;
    int writesAllowed;
    std::string from, to;
  };
  ::mkdir((web + "/dir").c_str(), 0755);
  WriteFile(web + "/dir/one", "1");
  WriteFile(web + "/dir/two", big);
  WriteFile(web + "/file", big);
  // The rows rely on 80 KiB needing more than one write. In the tree the order of "one" and "two"
  // does not matter: a single allowed write never covers both files.
  const Case cases[] = {
      {"file, first write fails", 0, "/disk/test/file", "/disk/test2/file"},
      {"file, a later write fails", 1, "/disk/test/file", "/disk/test2/file"},
      {"file over an existing one", 1, "/disk/test/file", "/disk/test2/keep"},
      {"tree, a write fails", 1, "/disk/test/dir", "/disk/test2/dir"},
  };
  WriteFile(mod + "/keep", "kept");
  for (const Case& c : cases) {
    FailWritesAfter(c.writesAllowed);
    Error err = router().Rename(ctx, c.from, c.to);
    EXPECT_FALSE(err.ok()) << c.what;
    EXPECT_EQ(err.Errno(), ENOSPC) << c.what << ": " << err.Text();
    // The error must come from the failed write, not from the EXDEV that started the copy.
    EXPECT_EQ(err.Text().substr(0, 6), "write ") << c.what;
    EXPECT_EQ(ReadFile(web + "/file"), big) << c.what;
    EXPECT_EQ(ReadFile(web + "/dir/one"), "1") << c.what;
    EXPECT_EQ(ReadFile(web + "/dir/two"), big) << c.what;
    EXPECT_EQ(ReadFile(mod + "/keep"), "kept") << c.what;
    // Neither a partial copy nor a temporary may remain, and each case needs this clean state from
    // the one before.
    EXPECT_EQ(Listing(mod), Lines{"keep"}) << c.what;
  }
}

TEST_F(MoveTest, RefusalsComeBeforeAnyCopy) {
  WriteFile(web + "/a.txt", "abc");
  ::mkdir((mod + "/d").c_str(), 0755);

  CrossDevice();
  Error err = router().Rename(ctx, "/disk/test/a.txt", "/disk/test2/d");
  EXPECT_TRUE(Is(err, tolmfs::AlreadyExists));
  EXPECT_EQ(err.Text(), "rename " + web + "/a.txt " + mod + "/d: file exists");
  EXPECT_TRUE(Listing(mod + "/d").empty());

  err = router().Rename(ctx, "/disk/test/missing", "/disk/test2/x");
  EXPECT_TRUE(Is(err, tolmfs::NotFound)) << err.Text();
  EXPECT_FALSE(Exists(mod + "/x"));

  // Only EXDEV leads to a copy. Any other failure of rename is reported as it is, with both sides
  // untouched.
  test->Filesystem->dir.ops.rename = [](const char*, const char*) {
    errno = EACCES;
    return -1;
  };
  err = router().Rename(ctx, "/disk/test/a.txt", "/disk/test2/a.txt");
  EXPECT_EQ(err.Text(), "rename " + web + "/a.txt " + mod + "/a.txt: permission denied");
  EXPECT_EQ(ReadFile(web + "/a.txt"), "abc");
  EXPECT_FALSE(Exists(mod + "/a.txt"));

  // Neither side may be read-only.
  test->Filesystem->dir.ops = tolmfile::RealSysOps();
  // The real system calls are back in place, so the refusal now comes from this flag and not from
  // the injected EACCES, though the text is the same.
  test2->Filesystem->ReadOnly = true;
  err = router().Rename(ctx, "/disk/test/a.txt", "/disk/test2/a.txt");
  EXPECT_EQ(err.Text(), "rename " + web + "/a.txt " + mod + "/a.txt: permission denied");
  EXPECT_EQ(ReadFile(web + "/a.txt"), "abc");
  EXPECT_FALSE(Exists(mod + "/a.txt"));
}

}  // namespace
