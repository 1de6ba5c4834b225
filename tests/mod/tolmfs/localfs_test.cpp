// The local-folder file system: name resolution, the five operations with
// their error texts and identities, open files and directory listings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "mod/tolmfs/fastpaths.h"
#include "mod/tolmfs/tolmfile/localdir.h"
#include "support.h"

namespace {

using tolmfile::LocalDir;
using tolmfs::Error;
using tolmfs::RequestContext;
using namespace tolmfs_test;
using namespace std::string_literals;

// Runs LocalDir over small trees in temporary folders and compares what it reports with what the
// disk holds. The trees are built with plain system calls and helpers and read back the same way,
// so a wrong answer from LocalDir cannot hide a wrong effect. Failures travel as an Error, either
// returned or filled in through a pointer, and the tests compare its text, its kind or both. The
// tests share only ctx, the flag constant and Listing, so they do not depend on each other's
// order; inside one test, later steps build on earlier ones.
const RequestContext ctx;
// The flags of a PUT: the whole file is replaced.
constexpr int kPut = O_RDWR | O_CREAT | O_TRUNC;

// The names in a folder, hidden ones included.
std::set<std::string> Listing(const std::string& dir) {
  // A set, because directory_iterator gives the entries in no fixed order. It leaves out the dot
  // entries and does not go into subfolders, so a comparison covers exactly one level.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

// None of these roots is created here: the expected paths follow from the text of root and name
// alone.
TEST(LocalDirResolve, NamesStayInsideTheFolder) {
  struct Case {
    std::string root, name, want;
  };
  // In the first case ".." cancels "a", and the doubled and trailing slashes vanish, which leaves
  // b/c below the root. A ".." with nothing left to cancel is dropped, so "/../../etc/passwd" ends
  // up below /srv/web instead of climbing out. An empty root gives relative paths, and there the
  // folder itself is "." because an empty path would name nothing.
  const Case cases[] = {
      {"/srv/web", "a/../b//c/", "/srv/web/b/c"},
      {"/srv/web", "/", "/srv/web"},
      {"/srv/web", "", "/srv/web"},
      {"/srv/web", "..", "/srv/web"},
      {"/srv/web", "/../../etc/passwd", "/srv/web/etc/passwd"},
      {"/srv/web", "a/./b/../../..", "/srv/web"},
      {"/srv/web", "/a.txt/", "/srv/web/a.txt"},
      {"/srv/web/", "x", "/srv/web/x"},
      {"", "a/b", "a/b"},
      {"", "/", "."},
      {"", "../x", "x"},
      {"/", "/a", "/a"},
  };
  for (const Case& c : cases) {
    LocalDir dir(c.root);
    Error err;
    EXPECT_EQ(dir.Resolve(c.name, &err), c.want) << c.root << " + " << c.name;
    EXPECT_TRUE(err.ok());
  }
}

// A C string ends at its first NUL, so a name passed on unchecked would reach the kernel shortened
// and act on another file. The names here are chosen so that such a cut would leave a visible
// trace.
TEST(LocalDir, NulInAnyNameIsNotFoundAndTouchesNothing) {
  TempDir tmp;
  WriteFile(tmp / "a", "keep");
  LocalDir dir(tmp.path());
  // The s suffix keeps the bytes after the NUL: bad has three bytes and badA two. From a plain
  // literal the strings would stop at "x" and "a", and the test would check ordinary names.
  const std::string bad = "x\0y"s;
  const std::string badA = "a\0"s;
  struct Case {
    const char* what;
    std::function<Error()> run;
  };
  // The calls are wrapped in lambdas so that they run one by one in the loop below, not while the
  // table is built.
  const Case cases[] = {
      {"Mkdir", [&] { return dir.Mkdir(ctx, bad, 0755); }},
      {"OpenFile",
       [&] {
         Error err;
         EXPECT_EQ(dir.OpenFile(ctx, bad, O_RDWR | O_CREAT, 0644, &err), nullptr);
         return err;
       }},
      {"RemoveAll", [&] { return dir.RemoveAll(ctx, badA); }},
      {"Rename old", [&] { return dir.Rename(ctx, badA, "b"); }},
      {"Rename new", [&] { return dir.Rename(ctx, "a", bad); }},
      {"Stat",
       [&] {
         Error err;
         EXPECT_EQ(dir.Stat(ctx, badA, &err), nullptr);
         return err;
       }},
  };
  for (const Case& c : cases) {
    Error err = c.run();
    EXPECT_TRUE(Is(err, tolmfs::NotFound)) << c.what << ": " << err.Text();
    // The bare text, without operation or path, differs from the "stat /path: ..." form that a
    // missing file gives.
    EXPECT_EQ(err.Text(), "file does not exist") << c.what;
  }
  // A shortened bad would have created x through Mkdir or OpenFile.
  EXPECT_FALSE(Exists(tmp / "x"));
  EXPECT_FALSE(Exists(tmp / "b"));
  // A shortened badA would have removed a or renamed it to b.
  EXPECT_EQ(ReadFile(tmp / "a"), "keep");
}

// The expected texts follow one pattern: operation, full path (both paths for a rename), then the
// reason. Only operations on the folder itself are refused with a bare "invalid argument".
TEST(LocalDir, FailuresNameTheOperationAndPathAndKeepTheirKind) {
  TempDir tmp;
  const std::string r = tmp.path();
  WriteFile(tmp / "a.txt", "x");
  ::mkdir((tmp / "d").c_str(), 0755);
  ::mkdir((tmp / "full").c_str(), 0755);
  WriteFile(tmp / "full/f", "x");
  LocalDir dir(r);
  // Stat and OpenFile report through a pointer; this wrapper and the next turn that into a
  // returned Error so that the calls fit in the table. The object they return is dropped.
  auto stat = [&](std::string_view n) {
    Error err;
    dir.Stat(ctx, n, &err);
    return err;
  };
  auto open = [&](std::string_view n, int flag) {
    Error err;
    dir.OpenFile(ctx, n, flag, 0644, &err);
    return err;
  };
  struct Case {
    const char* what;
    Error err;
    std::string text;
    const platform::Kind* kind;
  };
  // The operations run here, in list order, while the array is built; the loop below only compares
  // stored errors. They all work on the same tree, so a case that wrongly succeeded would upset
  // the ones after it. The renames onto directories matter most: rename(2) by itself would let a
  // directory replace the empty /d, but the expected answer is "file exists".
  const Case cases[] = {
      {"stat missing", stat("/nope"), "stat " + r + "/nope: no such file or directory",
       &tolmfs::NotFound},
      // Below a file nothing can ever be: that is not NotFound.
      {"stat below a file", stat("/a.txt/x"), "stat " + r + "/a.txt/x: not a directory", nullptr},
      {"mkdir below a file", dir.Mkdir(ctx, "/a.txt/x", 0755),
       "mkdir " + r + "/a.txt/x: not a directory", nullptr},
      {"open below a file", open("/a.txt/x", O_RDONLY), "open " + r + "/a.txt/x: not a directory",
       nullptr},
      {"put below a file", open("/a.txt/x", kPut), "open " + r + "/a.txt/x: not a directory",
       nullptr},
      {"rename from below a file", dir.Rename(ctx, "/a.txt/x", "/y"),
       "rename " + r + "/a.txt/x " + r + "/y: not a directory", nullptr},
      {"rename to below a file", dir.Rename(ctx, "/d", "/a.txt/x"),
       "rename " + r + "/d " + r + "/a.txt/x: not a directory", nullptr},
      {"mkdir missing parent", dir.Mkdir(ctx, "/no/sub", 0755),
       "mkdir " + r + "/no/sub: no such file or directory", &tolmfs::NotFound},
      {"mkdir existing", dir.Mkdir(ctx, "/d", 0755), "mkdir " + r + "/d: file exists",
       &tolmfs::AlreadyExists},
      {"open missing", open("/nope", O_RDONLY), "open " + r + "/nope: no such file or directory",
       &tolmfs::NotFound},
      {"create in missing parent", open("/no/f", O_RDWR | O_CREAT),
       "open " + r + "/no/f: no such file or directory", &tolmfs::NotFound},
      {"put in missing parent", open("/no/f", kPut),
       "open " + r + "/no/f: no such file or directory", &tolmfs::NotFound},
      {"open directory to write", open("/d", O_RDWR), "open " + r + "/d: is a directory", nullptr},
      {"put onto a directory", open("/d", kPut), "open " + r + "/d: is a directory", nullptr},
      {"put onto the folder", open("/", kPut), "open " + r + ": is a directory", nullptr},
      {"exclusive put onto a file", open("/a.txt", kPut | O_EXCL),
       "open " + r + "/a.txt: file exists", &tolmfs::AlreadyExists},
      {"exclusive put onto a directory", open("/d", kPut | O_EXCL), "open " + r + "/d: file exists",
       &tolmfs::AlreadyExists},
      {"rename missing", dir.Rename(ctx, "/nope", "/x"),
       "rename " + r + "/nope " + r + "/x: no such file or directory", &tolmfs::NotFound},
      {"rename file onto empty dir", dir.Rename(ctx, "/a.txt", "/d"),
       "rename " + r + "/a.txt " + r + "/d: file exists", &tolmfs::AlreadyExists},
      {"rename dir onto empty dir", dir.Rename(ctx, "/full", "/d"),
       "rename " + r + "/full " + r + "/d: file exists", &tolmfs::AlreadyExists},
      {"rename dir onto full dir", dir.Rename(ctx, "/d", "/full"),
       "rename " + r + "/d " + r + "/full: file exists", &tolmfs::AlreadyExists},
      {"remove the folder", dir.RemoveAll(ctx, "/"), "invalid argument", &tolmfs::InvalidArgument},
      {"remove the folder by ..", dir.RemoveAll(ctx, "/d/.."), "invalid argument",
       &tolmfs::InvalidArgument},
      {"rename the folder", dir.Rename(ctx, "", "/x"), "invalid argument",
       &tolmfs::InvalidArgument},
      {"rename onto the folder", dir.Rename(ctx, "/a.txt", "/"), "invalid argument",
       &tolmfs::InvalidArgument},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text) << c.what;
    // Kinds are compared by address, so this asks for the very same Kind object. A null in the
    // table means that the error must carry no kind, as for "not a directory".
    EXPECT_EQ(c.err.kind(), c.kind) << c.what;
  }
  // Nothing of the above changed the folder.
  EXPECT_EQ(ReadFile(tmp / "a.txt"), "x");
  EXPECT_EQ(ReadFile(tmp / "full/f"), "x");
  EXPECT_TRUE(Exists(tmp / "d"));
  // An exact listing also catches names that should not have appeared, such as the rename targets
  // x and y.
  EXPECT_EQ(Listing(r), (std::set<std::string>{"a.txt", "d", "full"}));
}

// The counterpart to the refused renames above: an existing file may be replaced, while an
// existing directory may not.
TEST(LocalDir, RenameReplacesAFileAndMovesDirectories) {
  TempDir tmp;
  WriteFile(tmp / "a", "new");
  WriteFile(tmp / "b", "old");
  ::mkdir((tmp / "d").c_str(), 0755);
  WriteFile(tmp / "d/f", "inner");
  LocalDir dir(tmp.path());
  ASSERT_TRUE(dir.Rename(ctx, "/a", "/b").ok());
  EXPECT_FALSE(Exists(tmp / "a"));
  EXPECT_EQ(ReadFile(tmp / "b"), "new");
  // The trailing slash on the source must not matter, and the contents must move along with the
  // directory.
  ASSERT_TRUE(dir.Rename(ctx, "/d/", "/e").ok());
  EXPECT_EQ(ReadFile(tmp / "e/f"), "inner");
}

TEST(LocalDir, MkdirMakesOneDirectoryWithItsPermissions) {
  TempDir tmp;
  LocalDir dir(tmp.path());
  // 0700 has no group or other bits, so a common creation mask such as 022 takes nothing away:
  // 0700 & ~022 is still 0700.
  ASSERT_TRUE(dir.Mkdir(ctx, "/sub/", 0700).ok());
  struct stat st;
  ASSERT_EQ(::stat((tmp / "sub").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(LocalDir, RemoveAllRemovesTreesButNotWhatLinksPointTo) {
  TempDir tmp;
  TempDir outside;
  WriteFile(outside / "precious", "keep");
  const std::string root = tmp / "root";
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/t").c_str(), 0755);
  ::mkdir((root + "/t/sub").c_str(), 0555);  // read-only directories go too
  WriteFile(root + "/t/sub/f", "x");
  WriteFile(root + "/t/g", "x");
  // Links to a directory are met in two ways: this one is found while walking down /t, and toplink
  // is itself the name to remove. In both cases only the link may go.
  ASSERT_EQ(::symlink(outside.path().c_str(), (root + "/t/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (root + "/toplink").c_str()), 0);
  // Deep enough that the walk's own stack is exercised.
  std::string deep = root + "/deep";
  // Each round makes one directory and then lengthens the path, giving 200 nested levels. After
  // the loop, deep names a level that was not made, so the removal below uses the top name
  // instead.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    deep += "/d";
  }
  LocalDir dir(root);
  EXPECT_TRUE(dir.RemoveAll(ctx, "/t").ok());
  EXPECT_TRUE(dir.RemoveAll(ctx, "/toplink").ok());
  EXPECT_TRUE(dir.RemoveAll(ctx, "/deep").ok());
  // A path whose parent is missing as well counts as already removed.
  EXPECT_TRUE(dir.RemoveAll(ctx, "/never/was").ok());
  EXPECT_TRUE(dir.RemoveAll(ctx, "/t/sub/f").ok()) << "missing after removal is success";
  WriteFile(root + "/f", "stays");
  // Stat reports "not a directory" for such a path, but for a removal the wanted state already
  // holds. The file in the middle of the path must survive.
  EXPECT_TRUE(dir.RemoveAll(ctx, "/f/x").ok()) << "nothing can be below a file";
  EXPECT_EQ(ReadFile(root + "/f"), "stays");
  EXPECT_FALSE(Exists(root + "/t"));
  EXPECT_FALSE(Exists(root + "/toplink"));
  EXPECT_FALSE(Exists(root + "/deep"));
  EXPECT_EQ(ReadFile(outside / "precious"), "keep");
  EXPECT_TRUE(Exists(root)) << "the folder itself stays";
}

// Follows one open file through its life. The steps depend on the position left by the step
// before, so their order matters.
TEST(LocalFile, ReadsWritesSeeksAndKeepsItsDescriptorPrivate) {
  TempDir tmp;
  LocalDir dir(tmp.path());
  Error err;
  auto f = dir.OpenFile(ctx, "/new.txt", O_RDWR | O_CREAT | O_TRUNC, 0640, &err);
  ASSERT_TRUE(err.ok()) << err.Text();
  // With close-on-exec set, a program started by this process does not inherit the descriptor.
  EXPECT_EQ(::fcntl(tolmfs::FdOf(*f), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  std::string data = "hello, world";
  EXPECT_EQ(f->Write(data, &err), data.size());
  EXPECT_TRUE(err.ok());
  // The write left the position at 12. Offset 7 is the "w", so the next read gets the 5 remaining
  // bytes although the buffer holds 16.
  EXPECT_EQ(f->Seek(7, SEEK_SET, &err), 7);
  char buf[16];
  EXPECT_EQ(f->Read(buf, &err), 5u);
  EXPECT_EQ(std::string(buf, 5), "world");
  // Zero bytes with no error means the end; the same zero comes back with an error after Close
  // below, so a caller has to look at err to tell them apart.
  EXPECT_EQ(f->Read(buf, &err), 0u) << "end of file";
  EXPECT_TRUE(err.ok());
  // Counted from the end: 12 - 5 = 7.
  EXPECT_EQ(f->Seek(-5, SEEK_END, &err), 7);
  auto info = f->Stat(&err);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Name(), "new.txt");
  EXPECT_EQ(info->Size(), 12);
  EXPECT_EQ(info->Mode(), 0640u);
  EXPECT_TRUE(f->Close().ok());
  EXPECT_EQ(PermOf(tmp / "new.txt"), 0640u);
  EXPECT_EQ(ReadFile(tmp / "new.txt"), data);
  // The object outlives its descriptor: a read after Close gives an error that still names the
  // path.
  EXPECT_EQ(f->Read(buf, &err), 0u);
  EXPECT_EQ(err.Text(), "read " + tmp.path() + "/new.txt: bad file descriptor");
  EXPECT_TRUE(f->Close().ok()) << "a second close is harmless";

  // A folder can be opened for reading, as Readdir needs; only reading bytes from it fails.
  f = dir.OpenFile(ctx, "/", O_RDONLY, 0, &err);
  ASSERT_TRUE(err.ok());
  f->Read(buf, &err);
  EXPECT_EQ(err.Text(), "read " + tmp.path() + ": is a directory");
  // A failed Seek returns 0, which is also a valid position, so only err shows the failure.
  EXPECT_EQ(f->Seek(-1, SEEK_SET, &err), 0);
  EXPECT_EQ(err.Text(), "seek " + tmp.path() + ": invalid argument");
}

// The folder holds plain files, a directory, a pipe, a link to the directory and a link to
// nothing, so that each way of finding an entry's type is covered.
TEST(LocalFile, ReaddirListsEveryEntryOnceWithoutDots) {
  TempDir tmp;
  for (const char* n : {"a", "b", "c"}) WriteFile(tmp / n, n);
  ::mkdir((tmp / "d").c_str(), 0750);
  ::mkfifo((tmp / "p").c_str(), 0600);
  ASSERT_EQ(::symlink("d", (tmp / "l").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (tmp / "z").c_str()), 0);
  const std::set<std::string> all = {"a", "b", "c", "d", "p", "l", "z"};
  // l counts as a directory because entries describe what a link leads to. z leads nowhere, yet it
  // must still be listed, as something other than a directory.
  const std::set<std::string> dirs = {"d", "l"};
  LocalDir dir(tmp.path());
  Error err;

  auto f = dir.OpenFile(ctx, "/", O_RDONLY, 0, &err);
  // A count of 0 asks for the whole folder in one call.
  auto entries = f->Readdir(0, &err);
  ASSERT_TRUE(err.ok()) << err.Text();
  std::set<std::string> seen;
  for (const auto& e : entries) {
    // insert reports false in second when the name was already there, which is how a repeated
    // entry shows up.
    EXPECT_TRUE(seen.insert(e->Name()).second) << "twice: " << e->Name();
    EXPECT_EQ(e->IsDir(), (e->Mode() & tolmfs::ModeDir) != 0) << e->Name();
    EXPECT_EQ(e->IsDir(), dirs.count(e->Name()) == 1) << e->Name();
    ASSERT_NE(e->Sys(), nullptr);
  }
  EXPECT_EQ(seen, all);

  // In pieces: at most count each time, continuing, then nothing more.
  f = dir.OpenFile(ctx, "/", O_RDONLY, 0, &err);
  // The folder was opened anew above, so the listing starts from the beginning and the names must
  // be collected afresh.
  seen.clear();
  // Seven entries in full pieces of 3 come as 3, 3 and 1, then an empty piece ends the loop. The
  // limit of 10 leaves room for shorter pieces and stops a listing that would go on forever.
  for (int round = 0; round < 10; ++round) {
    auto part = f->Readdir(3, &err);
    ASSERT_TRUE(err.ok());
    ASSERT_LE(part.size(), 3u);
    if (part.empty()) break;
    for (const auto& e : part) EXPECT_TRUE(seen.insert(e->Name()).second) << "twice: " << e->Name();
  }
  EXPECT_EQ(seen, all);
}

// The served folder is a subfolder with a fixed name, because Stat of "/" reports the folder's own
// name and that of a temporary folder is not known beforehand.
TEST(LocalDir, StatFollowsLinksAndReportsNanosecondTimes) {
  TempDir tmp;
  const std::string root = tmp / "web";
  ::mkdir(root.c_str(), 0755);
  WriteFile(root + "/a.txt", "12345");
  ::mkdir((root + "/sub").c_str(), 0711);
  ASSERT_EQ(::symlink("sub", (root + "/ls").c_str()), 0);
  // The first entry is the access time and the second the modification time. They differ widely,
  // so mixing them up would be noticed.
  const struct timespec times[2] = {{1, 0}, {1700000000, 123456789}};
  // Set after the content is written, since writing would change the modification time again. The
  // chmod calls below leave it alone.
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/a.txt").c_str(), times, 0), 0);
  // Modes set explicitly, so the process's creation mask does not matter.
  ::chmod(root.c_str(), 0750);
  ::chmod((root + "/a.txt").c_str(), 0640);
  ::chmod((root + "/sub").c_str(), 0711);
  LocalDir dir(root);
  struct Case {
    std::string name, wantName;
    tolmfs::FileMode mode;
  };
  // "/ls" keeps the name of the link but has the mode of sub, its target. The modes are compared
  // whole, so the directory flag has to be there for folders and absent for the file.
  const Case cases[] = {
      {"/a.txt/", "a.txt", 0640},
      {"/sub", "sub", tolmfs::ModeDir | 0711},
      {"/ls", "ls", tolmfs::ModeDir | 0711},
      {"/", "web", tolmfs::ModeDir | 0750},
  };
  for (const Case& c : cases) {
    Error err;
    auto info = dir.Stat(ctx, c.name, &err);
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.Text();
    EXPECT_EQ(info->Name(), c.wantName);
    EXPECT_EQ(info->Mode(), c.mode) << c.name;
    EXPECT_EQ(info->IsDir(), (info->Mode() & tolmfs::ModeDir) != 0);
  }
  Error err;
  auto info = dir.Stat(ctx, "/a.txt", &err);
  EXPECT_EQ(info->Size(), 5);
  // 1700000000 seconds times 10^9 plus 123456789 nanoseconds; a time cut to seconds or
  // microseconds would lose the last digits.
  EXPECT_EQ(platform::UnixNanos(info->ModTime()), 1700000000123456789LL);
  struct stat st;
  ::stat((root + "/a.txt").c_str(), &st);
  // Inode and device together identify a file, so Sys must describe the same file that a direct
  // stat finds.
  EXPECT_EQ(info->Sys()->ino, uint64_t(st.st_ino));
  EXPECT_EQ(info->Sys()->dev, uint64_t(st.st_dev));
}

}  // namespace
