// Renames between two root folders: a plain rename when the system allows
// it, and the copy-then-remove path when it answers EXDEV (injected here,
// since a test cannot count on two file systems). Replacements, which put
// the source in the place of whatever the destination holds, in one folder
// and between root folders.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "share_fixture.h"

namespace {

using namespace tolmfs_test;
using tolmfs::Error;
using Lines = std::vector<std::string>;

// A folder that cannot be opened gives the same empty list as one without entries. Names starting
// with a dot are kept, so comparing a whole listing also catches hidden temporaries. The order is
// whatever readdir gives: callers compare at most one name, or sort first as Describe does.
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

// Steps of 7 through 26 letters visit every letter before repeating: a, h, o, v, c. The i / 1000
// term shifts the run by one letter every 1000 bytes (byte 1000 is (7000 + 1) % 26 = 7, an h), so
// a buffer dropped, repeated or put in the wrong place changes the text instead of matching a
// plain 26-byte cycle.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 1000) % 26);
  return s;
}

// Seconds and nanoseconds are joined in one 64-bit number so that a single comparison covers both:
// 1600000000 s and 42 ns give 1600000000000000042. With lstat, the time read for a link is the
// link's own.
int64_t MtimeNs(const std::string& p) {
  struct stat st;
  ::lstat(p.c_str(), &st);
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Both root folders are present in every test: test over the folder web, test2 over mod. Failures
// are injected by replacing single entries in a folder's table of system calls, which leaves its
// other entries real.
class MoveTest : public ShareTest {
 protected:
  void SetUp() override {
    ShareTest::SetUp();
    AddBoth();
  }
  // Every rename between the two folders answers EXDEV.
  void CrossDevice() {
    // Only test's table is changed, and the paths are ignored, so any rename made through it
    // fails, even one whose source is missing. Renames made through test2's table still reach the
    // system.
    test->Filesystem->dir.ops.rename = [](const char*, const char*) {
      errno = EXDEV;
      return -1;
    };
  }
  // Writes fail with ENOSPC once `allowed` calls have gone through.
  void FailWritesAfter(int allowed) {
    // The count lives in the lambda, so each call of FailWritesAfter starts a new one. The return
    // type is spelled out because the two returns, int and ssize_t, would not deduce to one type.
    test->Filesystem->dir.ops.write = [left = allowed](int fd, const void* buf,
                                                       std::size_t n) mutable -> ssize_t {
      // With allowed = 1 the first call sees 1 and passes, and the second sees 0 and fails. The
      // count then goes on below zero, so every later write fails too.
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
  // Both root folders are looked up before either path is translated, and the rename is traced
  // last, with paths relative to their own folders. That is why both sides read /a.txt/ there.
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
  // The first entry is the access time and the second the modification time. They differ widely so
  // that a copy that swapped them would fail, and the 42 ns would be lost by one that keeps whole
  // seconds only.
  const struct timespec times[2] = {{5, 0}, {1600000000, 42}};
  ::utimensat(AT_FDCWD, (web + "/a.bin").c_str(), times, 0);
  // The destination exists beforehand, so its content, mode and time must all give way to the
  // source's.
  WriteFile(mod + "/b.bin", "old content is replaced");

  ASSERT_TRUE(router().Rename(ctx, "/disk/test/a.bin", "/disk/test2/b.bin").ok());
  EXPECT_FALSE(Exists(web + "/a.bin"));
  EXPECT_EQ(ReadFile(mod + "/b.bin"), big);
  EXPECT_EQ(PermOf(mod + "/b.bin"), 0640u);
  EXPECT_EQ(MtimeNs(mod + "/b.bin"), 1600000000000000042LL);
  EXPECT_EQ(Listing(mod), Lines{"b.bin"}) << "no temporary left behind";
}

TEST_F(MoveTest, AcrossFileSystemsATreeIsCopiedWithItsModes) {
  CrossDevice();
  const std::string src = web + "/tree";
  ::mkdir(src.c_str(), 0750);
  ::mkdir((src + "/ro").c_str(), 0755);
  // The file goes in while ro is still 0755, since a user other than root cannot add to a 0555
  // folder. The move faces the same limit twice: the copy of ro has to be filled before it gets
  // its final mode, and the source's ro has to be emptied before it can be removed.
  WriteFile(src + "/ro/f", "inner");
  ::chmod((src + "/ro/f").c_str(), 0600);
  ::chmod((src + "/ro").c_str(), 0555);
  WriteFile(src + "/top", "top");
  ::mkdir((src + "/empty").c_str(), 0700);
  // The target is relative, so it resolves inside the tree both before and after the move. Copying
  // what it points to would leave a regular file, on which the readlink below fails.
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
  // readlink adds no terminator. Reading at most 63 bytes into a zeroed array of 64 keeps the last
  // byte zero for the string comparison.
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
  // In the tree case one write is allowed and the order of the walk does not matter: if one is
  // copied first, it uses up that write and two fails at once; if two comes first, it fails at its
  // second write.
  WriteFile(web + "/dir/two", big);
  WriteFile(web + "/file", big);
  const Case cases[] = {
      {"file, first write fails", 0, "/disk/test/file", "/disk/test2/file"},
      {"file, a later write fails", 1, "/disk/test/file", "/disk/test2/file"},
      {"file over an existing one", 1, "/disk/test/file", "/disk/test2/keep"},
      {"tree, a write fails", 1, "/disk/test/dir", "/disk/test2/dir"},
  };
  // This is both the destination of the third case and the only entry mod may hold after any case.
  WriteFile(mod + "/keep", "kept");
  for (const Case& c : cases) {
    // A fresh count for each case, as the previous one is already used up. The EXDEV answer to
    // renames stays in place, because only the write entry is replaced.
    FailWritesAfter(c.writesAllowed);
    Error err = router().Rename(ctx, c.from, c.to);
    EXPECT_FALSE(err.ok()) << c.what;
    // The error must be that of the failed write: neither the EXDEV that led to the copy nor
    // anything met while cleaning up may take its place.
    EXPECT_EQ(err.Errno(), ENOSPC) << c.what << ": " << err.Text();
    EXPECT_EQ(err.Text().substr(0, 6), "write ") << c.what;
    EXPECT_EQ(ReadFile(web + "/file"), big) << c.what;
    EXPECT_EQ(ReadFile(web + "/dir/one"), "1") << c.what;
    EXPECT_EQ(ReadFile(web + "/dir/two"), big) << c.what;
    EXPECT_EQ(ReadFile(mod + "/keep"), "kept") << c.what;
    EXPECT_EQ(Listing(mod), Lines{"keep"}) << c.what;
  }
}

TEST_F(MoveTest, RefusalsComeBeforeAnyCopy) {
  WriteFile(web + "/a.txt", "abc");
  ::mkdir((mod + "/d").c_str(), 0755);

  CrossDevice();
  // The injected rename answers EXDEV without looking at the paths, so the refusal has to come
  // from a check of the destination. Only then is d still empty afterwards.
  Error err = router().Rename(ctx, "/disk/test/a.txt", "/disk/test2/d");
  EXPECT_TRUE(Is(err, tolmfs::AlreadyExists));
  EXPECT_EQ(err.Text(), "rename " + web + "/a.txt " + mod + "/d: file exists");
  EXPECT_TRUE(Listing(mod + "/d").empty());

  // A real rename would report the missing source itself. Here it says EXDEV, so the copying path
  // has to find out on its own, before it makes anything at the destination.
  err = router().Rename(ctx, "/disk/test/missing", "/disk/test2/x");
  EXPECT_TRUE(Is(err, tolmfs::NotFound)) << err.Text();
  EXPECT_FALSE(Exists(mod + "/x"));

  // Only EXDEV leads to a copy. Any other errno ends the call and is reported as the rename's own
  // failure, even where copying might have worked.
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
  // The real calls are back, so this refusal comes from the flag on the destination's folder and
  // not from an injected errno, though its text is the same.
  test2->Filesystem->ReadOnly = true;
  err = router().Rename(ctx, "/disk/test/a.txt", "/disk/test2/a.txt");
  EXPECT_EQ(err.Text(), "rename " + web + "/a.txt " + mod + "/a.txt: permission denied");
  EXPECT_EQ(ReadFile(web + "/a.txt"), "abc");
  EXPECT_FALSE(Exists(mod + "/a.txt"));
}

}  // namespace

namespace {

// A tree as one line: "f:<content>" for a file, "l:<target>" for a link,
// "d(<entries>)" for a folder (its entries sorted), "-" for nothing.
std::string Describe(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return "-";
  // Links are told apart first, and lstat does not follow them, so a dangling link is described by
  // its target rather than as nothing. Whatever is neither link nor folder is read as a file.
  if (S_ISLNK(st.st_mode)) {
    char target[256] = {};
    ::readlink(p.c_str(), target, sizeof target - 1);
    return std::string("l:") + target;
  }
  if (!S_ISDIR(st.st_mode)) return "f:" + ReadFile(p);
  std::vector<std::string> names = Listing(p);
  std::sort(names.begin(), names.end());
  std::string out = "d(";
  // Each entry ends in a space, the last one too. A folder made by Make with the tag new therefore
  // reads d(sub=d(in=f:new ) ). Modes and times are not part of it.
  for (const std::string& n : names) out += n + "=" + Describe(p + "/" + n) + " ";
  return out + ")";
}

// Makes an entry of the named kind at p.
void Make(const std::string& kind, const std::string& p, const std::string& tag) {
  // The kind "nothing" matches no branch and leaves p absent, which Describe shows as "-". For a
  // link the tag is the target, so links here usually dangle.
  if (kind == "file") {
    WriteFile(p, tag);
  } else if (kind == "folder") {
    ::mkdir(p.c_str(), 0755);
    ::mkdir((p + "/sub").c_str(), 0755);
    WriteFile(p + "/sub/in", tag);
  } else if (kind == "link") {
    ASSERT_EQ(::symlink(tag.c_str(), p.c_str()), 0);
  }
}

// Entries put aside during a replacement carry names starting with a dot, as the last test of this
// file shows, so an empty result means that none was left behind.
std::vector<std::string> Hidden(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& n : Listing(dir))
    if (n.front() == '.') out.push_back(n);
  return out;
}

}  // namespace

TEST_F(MoveTest, AReplacementPutsTheSourceWhereverTheDestinationHeldAnything) {
  struct Where {
    const char* what;
    const char* toRoot;  // the destination's root folder
    bool crossDevice;
    bool exchanges;  // whether the file system exchanges names
  };
  const Where places[] = {
      {"in one folder", "test", false, true},
      {"between root folders", "test2", false, true},
      {"across file systems", "test2", true, true},
      {"where names cannot be exchanged", "test", false, false},
  };
  int n = 0;
  for (const Where& w : places) {
    for (const char* from : {"file", "folder", "link"}) {
      for (const char* onto : {"file", "folder", "link", "nothing"}) {
        SCOPED_TRACE(std::string(from) + " onto " + onto + ", " + w.what);
        // The order counts: resetting the table after CrossDevice would undo it. For test2 only
        // the exchange entry is ever replaced here, so the loop below restores just that one.
        test->Filesystem->dir.ops = tolmfile::RealSysOps();
        if (w.crossDevice) CrossDevice();
        for (auto& side : {test, test2}) {
          side->Filesystem->dir.ops.exchange = tolmfile::RealSysOps().exchange;
          if (!w.exchanges)
            side->Filesystem->dir.ops.exchange = [](const char*, const char*) {
              // EINVAL is what Linux answers when a file system does not support exchanging names.
              // It must lead to the way without exchange, while another errno such as EIO counts
              // as a failure in the next test.
              errno = EINVAL;
              return -1;
            };
        }
        // The first name is complete before the second raises n, so both carry the same number: s0
        // and d0, then s1 and d1, up to s47 and d47 for the 4 * 3 * 4 combinations. Destinations
        // stay on the disk, so names must not come twice.
        const std::string s = "s" + std::to_string(n), d = "d" + std::to_string(n++);
        const std::string toDir = std::string(w.toRoot) == "test" ? web : mod;
        Make(from, web + "/" + s, "new");
        Make(onto, toDir + "/" + d, "old");
        const std::string moving = Describe(web + "/" + s);
        // It starts as an error, so finding it ok below shows that Replace set it, not merely that
        // nothing touched it.
        Error leftover = Error::New("unset");
        Error err = router().Replace(ctx, "/disk/test/" + s,
                                     "/disk/" + std::string(w.toRoot) + "/" + d, &leftover);
        ASSERT_TRUE(err.ok()) << err.Text();
        EXPECT_TRUE(leftover.ok()) << leftover.Text();
        EXPECT_EQ(Describe(toDir + "/" + d), moving);
        EXPECT_FALSE(Exists(web + "/" + s));
        EXPECT_EQ(Hidden(web), Lines{});
        EXPECT_EQ(Hidden(mod), Lines{});
      }
    }
  }
  // Traced as the rename it is.
  sink.lines.clear();
  Make("folder", web + "/a", "new");
  Make("folder", web + "/b", "old");
  Error leftover;
  ASSERT_TRUE(router().Replace(ctx, "/disk/test/a", "/disk/test/b", &leftover).ok());
  EXPECT_EQ(TakeLines(),
            (Lines{"Rename called from /test/a to /test/b", "Requesting Root Path:  /test",
                   "Requesting Root Path:  /test", "[Tolmdir] /test /test/a/ /a/",
                   "[Tolmdir] /test /test/b/ /b/", "[Tolmdir] Rename called from /a/ to /b/"}));
}

TEST_F(MoveTest, AFailedReplacementLeavesBothSidesAsTheyWere) {
  const auto failing = [](int errnum) {
    return [errnum](const char*, const char*) {
      errno = errnum;
      return -1;
    };
  };
  // The nth rename fails; the others go through.
  const auto nthRenameFailing = [](int nth) {
    return [nth, calls = 0](const char* a, const char* b) mutable {
      // Only the nth call fails, so the renames that put things back afterwards still work. That
      // is what lets these cases check the undoing.
      if (++calls == nth) {
        errno = EIO;
        return -1;
      }
      return ::rename(a, b);
    };
  };
  struct Case {
    const char* what;
    const char *from, *onto;
    const char* toRoot;
    // Kept as a function and run inside the loop, because each pass first gives both folders their
    // real calls again, which would wipe out anything injected earlier.
    std::function<void()> fail;
    int errnum;
  };
  const std::string big = Pattern(80 * 1024);
  const Case cases[] = {
      {"across file systems onto a file, the disk full", "file", "file", "test2",
       [&] {
         CrossDevice();
         FailWritesAfter(1);
       },
       ENOSPC},
      {"across file systems onto a folder, the disk full", "folder", "folder", "test2",
       [&] {
         CrossDevice();
         FailWritesAfter(0);
       },
       ENOSPC},
      {"across file systems onto a folder, no exchange", "folder", "folder", "test2",
       [&] {
         CrossDevice();
         // The exchange happens inside the destination's folder, so it is test2's table that has
         // to fail. The copy is complete by then and must be removed again.
         test2->Filesystem->dir.ops.exchange = failing(EIO);
       },
       EIO},
      {"the source not moved aside", "folder", "folder", "test",
       [&] { test->Filesystem->dir.ops.rename = failing(EACCES); }, EACCES},
      {"the exchange failing", "file", "folder", "test",
       [&] { test->Filesystem->dir.ops.exchange = failing(EIO); }, EIO},
      {"without exchange, the old entry not moved aside", "folder", "file", "test",
       [&] {
         test->Filesystem->dir.ops.exchange = failing(EINVAL);
         // Without exchange there are three renames: the source aside, the old entry aside, the
         // new entry in. Failing the second means the source has to be given its name back.
         test->Filesystem->dir.ops.rename = nthRenameFailing(2);
       },
       EIO},
      {"without exchange, the new entry not moved in", "folder", "folder", "test",
       [&] {
         test->Filesystem->dir.ops.exchange = failing(EINVAL);
         // At the third rename both entries are already aside, so both have to return to their
         // names.
         test->Filesystem->dir.ops.rename = nthRenameFailing(3);
       },
       EIO},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto& side : {test, test2}) side->Filesystem->dir.ops = tolmfile::RealSysOps();
    const std::string s = "s" + std::to_string(n), d = "d" + std::to_string(n++);
    const std::string toDir = std::string(c.toRoot) == "test" ? web : mod;
    Make(c.from, web + "/" + s, big);
    Make(c.onto, toDir + "/" + d, "old");
    // Taken before anything is made to fail, so that the comparison after the call covers whole
    // trees and not just whether the names exist.
    const std::string source = Describe(web + "/" + s), dest = Describe(toDir + "/" + d);
    c.fail();
    Error leftover;
    Error err = router().Replace(ctx, "/disk/test/" + s, "/disk/" + std::string(c.toRoot) + "/" + d,
                                 &leftover);
    EXPECT_EQ(err.Errno(), c.errnum) << err.Text();
    EXPECT_EQ(Describe(web + "/" + s), source);
    EXPECT_EQ(Describe(toDir + "/" + d), dest);
    EXPECT_EQ(Hidden(web), Lines{});
    EXPECT_EQ(Hidden(mod), Lines{});
  }
}

TEST_F(MoveTest, WhatCannotBeRemovedAfterAReplacementStaysHiddenAndIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Nobody's folder, with a folder of root's inside the old destination.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  for (const char* p : {"/new", "/old"}) {
    Make("folder", web + p, p);
    for (const char* q : {"", "/sub", "/sub/in"})
      ASSERT_EQ(::chown((web + p + q).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  // Renaming inside web needs write permission on web itself, so nobody must own it for the
  // replacement to succeed.
  ASSERT_EQ(::chown(web.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ::mkdir((web + "/old/root").c_str(), 0755);
  // Nobody owns the old folder around this one and can rename it, but has no write permission in
  // root's 0755 folder and so cannot remove f from it.
  WriteFile(web + "/old/root/f", "root's");
  const std::string moving = Describe(web + "/new");

  std::string got = AsNobody([&] {
    Error leftover;
    // Called on the folder itself, so the names are relative to web. The two results are joined in
    // one string, the form in which the callback hands back its outcome: an empty first half means
    // that the replacement succeeded.
    Error err = test->Filesystem->dir.Replace(ctx, "/new", "/old", &leftover);
    return err.Text() + "|" + leftover.Text();
  });
  const std::vector<std::string> hidden = Hidden(web);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(got, "|remove " + web + "/" + hidden[0] + "/root/f: permission denied");
  EXPECT_EQ(Describe(web + "/old"), moving);
  // Only what nobody could not remove remains: sub, which was nobody's own, is gone from the old
  // folder.
  EXPECT_EQ(Describe(web + "/" + hidden[0]), "d(root=d(f=f:root's ) )");
}
