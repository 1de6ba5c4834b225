// Whole-file writes of the local-folder file system (O_CREAT with O_TRUNC):
// written aside and put in place at Close, so that an interrupted write
// loses nothing and a reader never sees half a file.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <set>

#include "mod/tolmfs/fastpaths.h"
#include "mod/tolmfs/tolmfile/hiddenname.h"
#include "mod/tolmfs/tolmfile/localdir.h"
#include "support.h"

namespace {

using tolmfile::LocalDir;
using tolmfs::DavFilePtr;
using tolmfs::Error;
using tolmfs::RequestContext;
using namespace tolmfs_test;
using namespace std::string_literals;
using Names = std::set<std::string>;

const RequestContext ctx;
constexpr int kPut = O_RDWR | O_CREAT | O_TRUNC;

// The names in a folder, hidden ones included.
Names Listing(const std::string& dir) {
  Names names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

struct stat StatOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Opens name for a whole-file write and writes data into it.
DavFilePtr Put(LocalDir& dir, std::string_view name, const std::string& data, int flag = kPut,
               tolmfs::FileMode perm = 0644) {
  Error err;
  DavFilePtr f = dir.OpenFile(ctx, name, flag, perm, &err);
  EXPECT_TRUE(err.ok()) << name << ": " << err.Text();
  if (!f) return nullptr;
  EXPECT_EQ(f->Write(data, &err), data.size());
  EXPECT_TRUE(err.ok()) << err.Text();
  return f;
}

// Content with bytes that text handling would lose.
const std::string kOld = "old\0content\r\n\xff"s;

TEST(PutAside, ANewFileAppearsWholeOnlyAtClose) {
  TempDir tmp;
  LocalDir dir(tmp.path());
  DavFilePtr f = Put(dir, "/n.txt", "abc", kPut, 0640);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Listing(tmp.path()), Names{}) << "nothing to see during the write";
  Error err;
  EXPECT_EQ(dir.Stat(ctx, "/n.txt", &err), nullptr);
  EXPECT_TRUE(Is(err, tolmfs::NotFound)) << err.Text();

  auto info = f->Stat(&err);
  ASSERT_NE(info, nullptr) << err.Text();
  EXPECT_EQ(info->Name(), "n.txt");
  EXPECT_EQ(info->Size(), 3);
  EXPECT_EQ(info->Mode(), 0640u);

  ASSERT_TRUE(f->Close().ok());
  EXPECT_EQ(Listing(tmp.path()), Names{"n.txt"});
  EXPECT_EQ(ReadFile(tmp / "n.txt"), "abc");
  EXPECT_EQ(PermOf(tmp / "n.txt"), 0640u);
  // What Stat said before Close is what the path holds after it (the
  // entity tag of a PUT is computed from it).
  auto placed = dir.Stat(ctx, "/n.txt", &err);
  ASSERT_NE(placed, nullptr);
  EXPECT_EQ(placed->ModTime(), info->ModTime());
  EXPECT_EQ(placed->Size(), info->Size());
  EXPECT_TRUE(f->Close().ok()) << "a second close changes nothing";
  EXPECT_EQ(ReadFile(tmp / "n.txt"), "abc");
}

TEST(PutAside, AnAbandonedWriteLeavesThePathAsItWas) {
  struct Case {
    const char* what;
    bool existing;
    std::function<void(DavFilePtr&)> abandon;
  };
  const auto discard = [](DavFilePtr& f) {
    f->Discard();
    EXPECT_TRUE(f->Close().ok());
  };
  const auto dropUnclosed = [](DavFilePtr& f) { f.reset(); };
  const Case cases[] = {
      {"discarded, old file", true, discard},
      {"discarded, new path", false, discard},
      {"never closed, old file", true, dropUnclosed},
      {"never closed, new path", false, dropUnclosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string a = tmp / "a.bin";
    if (c.existing) {
      WriteFile(a, kOld);
      ASSERT_EQ(::chmod(a.c_str(), 0604), 0);
    }
    struct stat before {};
    if (c.existing) before = StatOf(a);
    LocalDir dir(tmp.path());
    DavFilePtr f = Put(dir, "/a.bin", std::string(100000, 'n'));
    ASSERT_NE(f, nullptr);
    c.abandon(f);
    if (c.existing) {
      EXPECT_EQ(ReadFile(a), kOld);
      const struct stat after = StatOf(a);
      EXPECT_EQ(after.st_ino, before.st_ino) << "the very same file";
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
      EXPECT_EQ(Listing(tmp.path()), Names{"a.bin"});
    } else {
      EXPECT_EQ(Listing(tmp.path()), Names{});
    }
  }
}

TEST(PutAside, AReplacedFileKeepsItsPermissionBitsAndOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files for others";
  for (unsigned mode : {0600u, 0644u, 0400u, 0755u, 0000u}) {
    SCOPED_TRACE(mode);
    TempDir tmp;
    const std::string a = tmp / "a";
    WriteFile(a, kOld);
    ASSERT_EQ(::chmod(a.c_str(), mode), 0);
    ASSERT_EQ(::chown(a.c_str(), 1234, 5678), 0);
    LocalDir dir(tmp.path());
    DavFilePtr f = Put(dir, "/a", "new", kPut, 0666);
    ASSERT_NE(f, nullptr);
    Error err;
    auto info = f->Stat(&err);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Mode(), mode) << "the open file already tells the final mode";
    ASSERT_TRUE(f->Close().ok());
    EXPECT_EQ(ReadFile(a), "new");
    const struct stat after = StatOf(a);
    EXPECT_EQ(after.st_mode & 07777, mode);
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 5678u);
    EXPECT_EQ(Listing(tmp.path()), Names{"a"});
  }
}

TEST(PutAside, AReaderSeesTheOldContentUntilClose) {
  TempDir tmp;
  const std::string a = tmp / "a";
  WriteFile(a, kOld);
  LocalDir dir(tmp.path());
  DavFilePtr f = Put(dir, "/a", "brand new content");
  ASSERT_NE(f, nullptr);

  // Opened during the write, by name, through the file system and directly.
  Error err;
  DavFilePtr reader = dir.OpenFile(ctx, "/a", O_RDONLY, 0, &err);
  ASSERT_NE(reader, nullptr) << err.Text();
  EXPECT_EQ(ReadFile(a), kOld);
  auto info = dir.Stat(ctx, "/a", &err);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Size(), int64_t(kOld.size()));

  ASSERT_TRUE(f->Close().ok());
  EXPECT_EQ(ReadFile(a), "brand new content");
  // A reader that opened the old file keeps reading it whole.
  std::string seen;
  char buf[4];
  while (std::size_t n = reader->Read(buf, &err)) seen.append(buf, n);
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(seen, kOld);
}

TEST(PutAside, WhatAppearsAtThePathDuringTheWrite) {
  struct Case {
    const char* what;
    int flag;
    std::function<void(const TempDir&)> meanwhile;
    std::string wantOp, wantReason;  // of the error; empty for success
    const platform::Kind* wantKind;
    std::string wantContent;  // of x afterwards
  };
  const auto otherFile = [](const TempDir& t) { WriteFile(t / "x", "theirs"); };
  const Case cases[] = {
      {"a file, exclusive", kPut | O_EXCL, otherFile, "link", "file exists", &tolmfs::AlreadyExists,
       "theirs"},
      {"a file, not exclusive", kPut, otherFile, "", "", nullptr, "mine"},
      {"a directory", kPut, [](const TempDir& t) { ::mkdir((t / "x").c_str(), 0755); }, "rename",
       "is a directory", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    LocalDir dir(tmp.path());
    DavFilePtr f = Put(dir, "/x", "mine", c.flag);
    ASSERT_NE(f, nullptr);
    c.meanwhile(tmp);
    Error err = f->Close();
    EXPECT_EQ(err.Text(), c.wantOp.empty() ? "" : c.wantOp + " " + tmp / "x" + ": " + c.wantReason);
    EXPECT_EQ(err.kind(), c.wantKind);
    EXPECT_EQ(Listing(tmp.path()), Names{"x"}) << "no temporary name left";
    if (!c.wantContent.empty()) {
      EXPECT_EQ(ReadFile(tmp / "x"), c.wantContent);
    }
  }
}

TEST(PutAside, AFailedPutInPlaceKeepsTheOldContentAndNoTemporaryName) {
  TempDir tmp;
  const std::string a = tmp / "a";
  WriteFile(a, kOld);
  LocalDir dir(tmp.path());
  dir.ops.rename = [](const char*, const char*) {
    errno = EIO;
    return -1;
  };
  DavFilePtr f = Put(dir, "/a", "new");
  ASSERT_NE(f, nullptr);
  Error err = f->Close();
  EXPECT_EQ(err.Text(), "rename " + a + ": input/output error");
  EXPECT_EQ(ReadFile(a), kOld);
  EXPECT_EQ(Listing(tmp.path()), Names{"a"});

  // The folder removed during the upload: the new file has nowhere to go.
  ::mkdir((tmp / "sub").c_str(), 0755);
  dir.ops = tolmfile::RealSysOps();
  f = Put(dir, "/sub/n", "new");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(::rmdir((tmp / "sub").c_str()), 0);
  err = f->Close();
  EXPECT_EQ(err.Text(), "link " + tmp.path() + "/sub/n: no such file or directory");
  EXPECT_TRUE(Is(err, tolmfs::NotFound));
  EXPECT_EQ(Listing(tmp.path()), Names{"a"});
}

TEST(PutAside, PipesAndOtherFlagsAreWrittenInPlace) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  WriteFile(tmp / "sync", "old");
  LocalDir dir(tmp.path());

  DavFilePtr f = Put(dir, "/pipe", "new");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->Close().ok());
  f = Put(dir, "/sync", "new", kPut | O_SYNC);
  ASSERT_NE(f, nullptr);
  // In place: the path holds the new bytes before Close.
  EXPECT_EQ(ReadFile(tmp / "sync"), "new");
  EXPECT_TRUE(f->Close().ok());
  EXPECT_TRUE(S_ISFIFO(StatOf(tmp / "pipe").st_mode));
  EXPECT_EQ(Listing(tmp.path()), (Names{"pipe", "sync"}));
}

std::string LinkText(const std::string& p) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  return n < 0 ? "<no link>" : std::string(buf, std::size_t(n));
}

// An upload through a symbolic link goes where the link leads, whole or
// not at all, and the link stays as it was; onto a file with a second
// name, it replaces the name written.
TEST(PutAside, ThroughALinkOrOntoAHardLinkNothingIsTruncated) {
  struct Case {
    const char* what;
    // Makes the names in the folder and outside it; returns the file the
    // upload is to reach.
    std::function<std::string(const TempDir& in, const TempDir& out)> make;
    bool targetExists = true;
  };
  const Case cases[] = {
      {"a link to a file outside the folder",
       [](const TempDir& in, const TempDir& out) {
         WriteFile(out / "t", kOld);
         EXPECT_EQ(::symlink((out / "t").c_str(), (in / "w").c_str()), 0);
         return out / "t";
       }},
      {"a relative link into a subfolder",
       [](const TempDir& in, const TempDir&) {
         ::mkdir((in / "sub").c_str(), 0755);
         WriteFile(in / "sub/t", kOld);
         EXPECT_EQ(::symlink("sub/t", (in / "w").c_str()), 0);
         return in / "sub/t";
       }},
      {"a link to a link",
       [](const TempDir& in, const TempDir& out) {
         WriteFile(out / "t", kOld);
         EXPECT_EQ(::symlink((out / "t").c_str(), (in / "hop").c_str()), 0);
         EXPECT_EQ(::symlink("hop", (in / "w").c_str()), 0);
         return out / "t";
       }},
      // ".." after a linked folder is that folder's own parent, as the
      // kernel reads it; cleaned as text it would lead to in/t.
      {"a link through a linked folder and ..",
       [](const TempDir& in, const TempDir& out) {
         ::mkdir((out / "a").c_str(), 0755);
         ::mkdir((out / "a/b").c_str(), 0755);
         WriteFile(out / "a/t", kOld);
         EXPECT_EQ(::symlink((out / "a/b").c_str(), (in / "d").c_str()), 0);
         EXPECT_EQ(::symlink("d/../t", (in / "w").c_str()), 0);
         return out / "a/t";
       }},
      {"a dangling link through a linked folder and ..",
       [](const TempDir& in, const TempDir& out) {
         ::mkdir((out / "a").c_str(), 0755);
         ::mkdir((out / "a/b").c_str(), 0755);
         EXPECT_EQ(::symlink((out / "a/b").c_str(), (in / "d").c_str()), 0);
         EXPECT_EQ(::symlink("d/../t", (in / "w").c_str()), 0);
         return out / "a/t";
       },
       false},
      {"a file with a second name",
       [](const TempDir& in, const TempDir&) {
         WriteFile(in / "w", kOld);
         EXPECT_EQ(::link((in / "w").c_str(), (in / "second").c_str()), 0);
         return in / "w";
       }},
  };
  const std::string body(100000, 'n');
  // What a name holds, in a word.
  const auto held = [&body](const std::string& p) -> std::string {
    if (!Exists(p)) return "nothing";
    const std::string data = ReadFile(p);
    if (data == kOld) return "old";
    if (data == body) return "new";
    return std::to_string(data.size()) + " other bytes";
  };
  for (const Case& c : cases) {
    for (const bool finished : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (finished ? ", finished" : ", cut off"));
      TempDir in, out;
      const std::string target = c.make(in, out);
      const std::string linkText = LinkText(in / "w");
      const std::string targetDir = target.substr(0, target.find_last_of('/'));
      const Names inBefore = Listing(in.path()), targetDirBefore = Listing(targetDir);
      const std::string before = c.targetExists ? "old" : "nothing";
      LocalDir dir(in.path());
      DavFilePtr f = Put(dir, "/w", body);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(held(target), before) << "nothing changes before the end";
      if (finished) {
        EXPECT_TRUE(f->Close().ok());
      } else {
        f.reset();  // the request ended without closing: the upload was cut off
      }
      EXPECT_EQ(held(target), finished ? "new" : before);
      EXPECT_EQ(LinkText(in / "w"), linkText) << "a link stays the same link";
      if (Exists(in / "second")) EXPECT_EQ(held(in / "second"), "old") << "the other name";
      // No temporary name anywhere; a dangling link's target is new.
      EXPECT_EQ(Listing(in.path()), inBefore);
      Names targetDirAfter = targetDirBefore;
      if (finished && !c.targetExists) targetDirAfter.insert("t");
      EXPECT_EQ(Listing(targetDir), targetDirAfter);
    }
  }
}

TEST(PutAside, TheOpenFileReadsSeeksAndHandsOutItsDescriptor) {
  TempDir tmp;
  WriteFile(tmp / "a", kOld);
  LocalDir dir(tmp.path());
  DavFilePtr f = Put(dir, "/a", "hello, world");
  ASSERT_NE(f, nullptr);
  Error err;
  EXPECT_EQ(f->Seek(7, SEEK_SET, &err), 7);
  char buf[16];
  EXPECT_EQ(f->Read(buf, &err), 5u);
  EXPECT_EQ(std::string(buf, 5), "world");
  // A zero-copy transfer writes through the descriptor.
  ASSERT_GE(tolmfs::FdOf(*f), 0);
  EXPECT_EQ(::write(tolmfs::FdOf(*f), "!", 1), 1);
  ASSERT_TRUE(f->Close().ok());
  EXPECT_EQ(ReadFile(tmp / "a"), "hello, world!");

  // Opened write-only, it cannot be read, as in place.
  f = Put(dir, "/a", "x", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_NE(f, nullptr);
  f->Seek(0, SEEK_SET, &err);
  f->Read(buf, &err);
  EXPECT_EQ(err.Text(), "read " + tmp.path() + "/a: bad file descriptor");
  EXPECT_TRUE(f->Close().ok());
  EXPECT_EQ(ReadFile(tmp / "a"), "x");
}

TEST(PutAside, NamesAsLongAsTheSystemAllowsStillGetAHiddenName) {
  TempDir tmp;
  const std::string name(NAME_MAX, 'n');
  WriteFile(tmp / name, "old");
  for (std::string_view tag : {"put", "move"}) {
    std::string hidden = tolmfile::HiddenNameBeside(tmp / name, tag);
    ASSERT_EQ(hidden.substr(0, tmp.path().size() + 2), tmp.path() + "/.");
    EXPECT_LE(hidden.size() - tmp.path().size() - 1, std::size_t(NAME_MAX));
    EXPECT_NE(hidden.find(".tolmfs-"s.append(tag)), std::string::npos) << hidden;
    EXPECT_NE(hidden, tolmfile::HiddenNameBeside(tmp / name, tag));
  }
  LocalDir dir(tmp.path());
  DavFilePtr f = Put(dir, "/" + name, "new");
  ASSERT_NE(f, nullptr);
  Error err = f->Close();
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(ReadFile(tmp / name), "new");

  // The copy that stands in for a rename across file systems too.
  TempDir other;
  LocalDir to(other.path());
  WriteFile(other / name, "replaced");
  dir.ops.rename = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  err = dir.MoveTo(ctx, "/" + name, to, "/" + name);
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(ReadFile(other / name), "new");
  EXPECT_EQ(Listing(other.path()), Names{name});
  EXPECT_EQ(Listing(tmp.path()), Names{});
}

TEST(PutAside, PermissionRefusalsAreThoseOfTheInPlaceOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir tmp;
  // Folders that nobody may and may not write, with files nobody may and
  // may not write; all of them owned by root.
  const std::string open = tmp / "open";
  const std::string shut = tmp / "shut";
  ::mkdir(open.c_str(), 0777);
  ::mkdir(shut.c_str(), 0755);
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  for (const std::string& d : {open, shut}) {
    WriteFile(d + "/ro", "old");
    WriteFile(d + "/rw", "old");
    ASSERT_EQ(::chmod((d + "/ro").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((d + "/rw").c_str(), 0666), 0);
  }
  // Nobody's own file, which nobody has made read-only.
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  WriteFile(open + "/own", "old");
  ASSERT_EQ(::chown((open + "/own").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chmod((open + "/own").c_str(), 0444), 0);
  struct Case {
    std::string name;
    std::string want;  // the error, or "ok"
    std::string content;
  };
  const Case cases[] = {
      // Without the probe, the unnamed file would replace a file nobody
      // may write, just because the folder is writable.
      {"/open/ro", "open " + open + "/ro: permission denied", "old"},
      {"/open/own", "open " + open + "/own: permission denied", "old"},
      {"/shut/ro", "open " + shut + "/ro: permission denied", "old"},
      {"/shut/new", "open " + shut + "/new: permission denied", ""},
      {"/open/rw", "ok", "new"},
      // No unnamed file can be made where nobody may not write, but the
      // file itself may be written: in place, as always.
      {"/shut/rw", "ok", "new"},
      {"/open/new", "ok", "new"},
  };
  LocalDir dir(tmp.path());
  for (const Case& c : cases) {
    std::string got = AsNobody([&] {
      Error err;
      DavFilePtr f = dir.OpenFile(ctx, c.name, kPut, 0644, &err);
      if (!f) return err.Text() + (Is(err, platform::kPermission) ? "" : " (kind lost)");
      f->Write("new"s, &err);
      if (Error closed = f->Close()) return closed.Text();
      return err ? err.Text() : "ok"s;
    });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(ReadFile(tmp / c.name.substr(1)), c.content) << c.name;
  }
  EXPECT_EQ(Listing(open), (Names{"ro", "rw", "own", "new"}));
  EXPECT_EQ(Listing(shut), (Names{"ro", "rw"}));
  // Nobody may not give a file away to root: written in place, it stays
  // root's.
  EXPECT_EQ(StatOf(open + "/rw").st_uid, 0u);
  EXPECT_EQ(StatOf(open + "/new").st_uid, nobody->pw_uid);
}

}  // namespace
