// The folder router: prefix removal, its trace lines, read-only refusals
// and its creation.
#include "mod/tolmfs/tolmfile/tolmdir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include "support.h"

namespace {

using namespace tolmfs_test;
using tolmfile::RouterDir;
using tolmfs::Error;
using Lines = std::vector<std::string>;

const tolmfs::RequestContext ctx;

// Makes the router and attaches the sink, which it holds only by pointer; the tests therefore
// declare the sink before the router. A failed creation is recorded and null is returned.
std::unique_ptr<RouterDir> MakeRouter(const std::string& dir, std::string_view prefix,
                                      bool readonly, RecordingSink* sink) {
  Error err;
  auto r = tolmfile::CreateRouterFromDir(dir, prefix, readonly, &err);
  EXPECT_TRUE(err.ok()) << err.Text();
  if (r) r->sink = sink;
  return r;
}

// The name is cleaned first, then given a final "/", and only then loses the prefix.
// "/a/../test/./c//" becomes "/test/c", "/test/c/" and at last "/c/". The added slash explains the
// odd results: "/" turns into "//", and the empty name, cleaned to ".", into "./".
TEST(RouterDir, CleanPrefixRemovesTheRootPath) {
  RecordingSink sink;
  TempDir tmp;
  auto r = MakeRouter(tmp.path(), "/test", false, &sink);
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"/test/a.txt", "/a.txt/"},
      {"/test", "/"},
      {"/test/sub/", "/sub/"},
      {"/other/x", "/other/x/"},
      {"/test//a/../b", "/b/"},
      {"/", "//"},
      {"/testing/x", "ing/x/"},  // a byte prefix, not a segment
      {"", "./"},
      {"/a/../test/./c//", "/c/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(r->CleanPrefix(c.name), c.want) << c.name;
  }
  // Each call writes one line with the prefix, the name after cleaning and the result, even where
  // the prefix did not match and the last two are equal.
  EXPECT_EQ(sink.lines, (Lines{
                            "[Tolmdir] /test /test/a.txt/ /a.txt/",
                            "[Tolmdir] /test /test/ /",
                            "[Tolmdir] /test /test/sub/ /sub/",
                            "[Tolmdir] /test /other/x/ /other/x/",
                            "[Tolmdir] /test /test/b/ /b/",
                            "[Tolmdir] /test // //",
                            "[Tolmdir] /test /testing/x/ ing/x/",
                            "[Tolmdir] /test ./ ./",
                            "[Tolmdir] /test /test/c/ /c/",
                        }));
}

// Every operation writes a line for the prefix removal and then one of its own; Rename removes the
// prefix from both names and so writes three. The steps build on each other: n.txt is created and
// d made before the rename moves the one into the other.
TEST(RouterDir, EachOperationTracesAndReachesTheFolder) {
  RecordingSink sink;
  TempDir tmp;
  WriteFile(tmp / "a.txt", "abc");
  auto r = MakeRouter(tmp.path(), "/test", false, &sink);
  Error err;

  auto info = r->Stat(ctx, "/test/a.txt", &err);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(info->Name(), "a.txt");
  auto f = r->OpenFile(ctx, "/test/n.txt", O_RDWR | O_CREAT, 0644, &err);
  ASSERT_TRUE(err.ok());
  f->Write(std::string_view("xy"), &err);
  f->Close();
  EXPECT_TRUE(r->Mkdir(ctx, "/test/d", 0755).ok());
  EXPECT_TRUE(r->Rename(ctx, "/test/n.txt", "/test/d/m.txt").ok());
  EXPECT_TRUE(r->RemoveAll(ctx, "/test/a.txt").ok());
  EXPECT_EQ(ReadFile(tmp / "d/m.txt"), "xy");
  EXPECT_FALSE(Exists(tmp / "a.txt"));
  EXPECT_EQ(sink.lines, (Lines{
                            "[Tolmdir] /test /test/a.txt/ /a.txt/",
                            "[Tolmdir] Stat called to /a.txt/",
                            "[Tolmdir] /test /test/n.txt/ /n.txt/",
                            "[Tolmdir] OpenFile called to /n.txt/",
                            "[Tolmdir] /test /test/d/ /d/",
                            "[Tolmdir] Mkdir called to /d/",
                            "[Tolmdir] /test /test/n.txt/ /n.txt/",
                            "[Tolmdir] /test /test/d/m.txt/ /d/m.txt/",
                            "[Tolmdir] Rename called from /n.txt/ to /d/m.txt/",
                            "[Tolmdir] /test /test/a.txt/ /a.txt/",
                            "[Tolmdir] RemoveAll called to /a.txt/",
                        }));
  // The folder's own root, through its root path.
  EXPECT_TRUE(Is(r->RemoveAll(ctx, "/test"), tolmfs::InvalidArgument));
  EXPECT_TRUE(Is(r->Rename(ctx, "/test/d", "/test"), tolmfs::InvalidArgument));
  // The refused removal of the root must not have emptied it on the way, nor the refused rename
  // moved d.
  EXPECT_TRUE(Exists(tmp / "d/m.txt"));
}

TEST(RouterDir, ReadOnlyRefusesEveryChange) {
  RecordingSink sink;
  TempDir tmp;
  const std::string r0 = tmp.path();
  WriteFile(tmp / "a.txt", "abc");
  ::mkdir((tmp / "d").c_str(), 0755);
  auto r = MakeRouter(r0, "/ro", true, &sink);
  // Tries one set of flags on an existing file and hands back the error, checking that no file
  // comes with it.
  auto open = [&](int flag) {
    Error err;
    EXPECT_EQ(r->OpenFile(ctx, "/ro/a.txt", flag, 0644, &err), nullptr);
    return err;
  };
  struct Case {
    const char* what;
    Error err;
    std::string text;
  };
  // The refusal reads like one from the system, with the operation and the paths on disk, and
  // rename names both. O_TRUNC, O_CREAT and O_APPEND are refused even beside O_RDONLY and although
  // a.txt exists: the flags decide, not whether the open would have changed anything.
  const Case cases[] = {
      {"mkdir", r->Mkdir(ctx, "/ro/new", 0755), "mkdir " + r0 + "/new: permission denied"},
      {"remove", r->RemoveAll(ctx, "/ro/d"), "remove " + r0 + "/d: permission denied"},
      {"rename", r->Rename(ctx, "/ro/a.txt", "/ro/b.txt"),
       "rename " + r0 + "/a.txt " + r0 + "/b.txt: permission denied"},
      {"open to write", open(O_WRONLY), "open " + r0 + "/a.txt: permission denied"},
      {"open to read and write", open(O_RDWR), "open " + r0 + "/a.txt: permission denied"},
      {"open to truncate", open(O_RDONLY | O_TRUNC), "open " + r0 + "/a.txt: permission denied"},
      {"open to create", open(O_RDONLY | O_CREAT), "open " + r0 + "/a.txt: permission denied"},
      {"open to append", open(O_RDONLY | O_APPEND), "open " + r0 + "/a.txt: permission denied"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text) << c.what;
    EXPECT_TRUE(Is(c.err, platform::kPermission)) << c.what;
  }
  // An error alone does not prove that nothing happened, so the disk is checked: nothing made,
  // removed, renamed or truncated.
  EXPECT_FALSE(Exists(tmp / "new"));
  EXPECT_TRUE(Exists(tmp / "d"));
  EXPECT_FALSE(Exists(tmp / "b.txt"));
  EXPECT_EQ(ReadFile(tmp / "a.txt"), "abc");

  // Reading still works.
  Error err;
  auto f = r->OpenFile(ctx, "/ro/a.txt", O_RDONLY, 0, &err);
  ASSERT_TRUE(err.ok()) << err.Text();
  char buf[8];
  EXPECT_EQ(f->Read(buf, &err), 3u);
  EXPECT_NE(r->Stat(ctx, "/ro/d", &err), nullptr);
}

// Creation fails only when the path does not exist. A plain file is accepted as it is, and so is a
// path below a file, for which the system reports that a part of it is not a directory rather than
// that it is missing.
TEST(CreateRouterFromDir, OnlyAMissingFolderFails) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  Error err;
  auto r = tolmfile::CreateRouterFromDir(tmp / "missing", "/m", false, &err);
  EXPECT_EQ(r, nullptr);
  EXPECT_TRUE(Is(err, tolmfs::NotFound));
  EXPECT_EQ(err.Text(), "stat " + tmp.path() + "/missing: no such file or directory");

  // Whatever else the path is, the router is made.
  r = tolmfile::CreateRouterFromDir(tmp / "file", "/f", true, &err);
  ASSERT_NE(r, nullptr);
  // err still held the failure of the call before, so this also shows that a successful creation
  // clears it.
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(r->Prefix, "/f");
  EXPECT_EQ(r->DiskPath, tmp / "file");
  EXPECT_TRUE(r->ReadOnly);

  // A folder below a file cannot exist, but it is not missing either.
  r = tolmfile::CreateRouterFromDir(tmp / "file/below", "/b", false, &err);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(err.ok()) << err.Text();
}

}  // namespace
