// The root router: path translation, its trace lines, the virtual root and
// how calls reach the workers.
#include "mod/tolmfs/router.h"

#include <fcntl.h>

#include <set>

#include "share_fixture.h"

namespace {

using namespace tolmfs_test;
using tolmfs::Error;
using Lines = std::vector<std::string>;

// The prefix is cut off as bytes and one leading slash is added if none is left: /disk/test
// becomes test, then /test, while /disk//x is left as /x. Nothing is cleaned, so double slashes
// and ".." stay for GetRootDir. /disk lacks the prefix's final slash and passes unchanged.
TEST_F(ShareTest, FixpathMakesSharePaths) {
  const std::pair<std::string, std::string> cases[] = {
      {"/disk/", "/"},
      {"", "/"},
      {"/disk/test", "/test"},
      {"/disk/test/a.txt", "/test/a.txt"},
      {"/disk", "/disk"},
      {"abc", "/abc"},
      {"/disk//", "/"},
      {"/test/b.txt", "/test/b.txt"},
      {"/disk/a/../b", "/a/../b"},
      {"/disk//x", "/x"},
      {"/disk/test//x", "/test//x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(router().fixpath(in), want) << in;
  // Translating a path writes no trace line, so calls can do it before their first line without
  // disturbing the order.
  EXPECT_TRUE(sink.lines.empty());

  // A prefix without a trailing "/" is a byte prefix all the same.
  tolmfs::RootRouter dav("/dav", server.get());
  // /davx loses the four bytes /dav and becomes /x, though it names no entry below /dav. dav/x
  // does not start with the prefix, so it only gains a slash.
  const std::pair<std::string, std::string> davCases[] = {
      {"/dav", "/"},   {"/dav/", "/"},       {"/dav/x/y", "/x/y"},
      {"/davx", "/x"}, {"/other", "/other"}, {"dav/x", "/dav/x"},
  };
  for (const auto& [in, want] : davCases) EXPECT_EQ(dav.fixpath(in), want) << in;
}

TEST_F(ShareTest, GetRootDirTakesTheFirstSegment) {
  struct Case {
    std::string name, want;
    Lines lines;
  };
  // An empty name and a single slash are answered at once, without a line. Anything else is
  // cleaned first and traced: /a/b/../../test/x becomes /test/x and gives /test. If cleaning
  // leaves only the root, as with // or /a/.., the answer is empty while the line shows a slash.
  const Case cases[] = {
      {"", "/", {}},
      {"/", "/", {}},
      {"/test/a.txt", "/test", {"Requesting Root Path:  /test"}},
      {"/test", "/test", {"Requesting Root Path:  /test"}},
      {"/test/", "/test", {"Requesting Root Path:  /test"}},
      {"//", "", {"Requesting Root Path:  /"}},
      {"/test/../test2/x", "/test2", {"Requesting Root Path:  /test2"}},
      {"/./a//b", "/a", {"Requesting Root Path:  /a"}},
      // A bare name counts as rooted rather than losing its first segment.
      {"abc", "/abc", {"Requesting Root Path:  /abc"}},
      {"abc/d", "/abc", {"Requesting Root Path:  /abc"}},
      // ".." reaches back to the first segment, but never above the root.
      {"/a/b/../../test/x", "/test", {"Requesting Root Path:  /test"}},
      {"/../../test", "/test", {"Requesting Root Path:  /test"}},
      {"/a/..", "", {"Requesting Root Path:  /"}},
      {"/a/b/../c/../..", "", {"Requesting Root Path:  /"}},
      {"/./.", "", {"Requesting Root Path:  /"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(router().GetRootDir(c.name), c.want) << c.name;
    // Taking the lines also empties the sink, so each case is compared with its own lines only.
    EXPECT_EQ(TakeLines(), c.lines) << c.name;
  }
}

TEST_F(ShareTest, StatOfAFileWritesItsLinesInOrder) {
  AddBoth();
  WriteFile(web + "/a.txt", "abc");
  Error err;
  auto info = router().Stat(ctx, "/disk/test/a.txt", &err);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(info->Name(), "a.txt");
  EXPECT_EQ(info->Size(), 3);
  // The router writes three lines with the share path, then the folder two with the cleaned path,
  // which ends in a slash. The last one has the root folder's segment cut off. Empty fields such
  // as DiskUUID still print their label.
  const Lines want = {
      "Stat called to /test/a.txt",
      "Requesting Root Path:  /test",
      "Target Worker:  {RootPath:/test DiskUUID: DiskPath: Subpath:" + web +
          " ReadOnly:false AutoMount:false Filesystem:{Prefix:/test DiskPath:" + web +
          " ReadOnly:false}} /test/a.txt",
      "[Tolmdir] /test /test/a.txt/ /a.txt/",
      "[Tolmdir] Stat called to /a.txt/",
  };
  EXPECT_EQ(TakeLines(), want);

  // A worker's own root is its folder's root.
  info = router().Stat(ctx, "/disk/test", &err);
  ASSERT_TRUE(err.ok());
  // The name is that of the folder on the disk, not of the root folder test under which it is
  // reached.
  EXPECT_EQ(info->Name(), "web");
  EXPECT_TRUE(info->IsDir());
  Lines lines = TakeLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Stat called to /test");
  EXPECT_EQ(lines[3], "[Tolmdir] /test /test/ /");
  EXPECT_EQ(lines[4], "[Tolmdir] Stat called to /");
}

// The worker's rendering is made once; a worker put in place of a removed
// one is shown as itself, and each of several workers as its own.
TEST_F(ShareTest, TargetWorkerShowsTheWorkerOfTheMoment) {
  AddBoth();
  auto described = [&](const std::string& node, const std::string& folder) {
    return "Target Worker:  {RootPath:/" + node + " DiskUUID: DiskPath: Subpath:" + folder +
           " ReadOnly:false AutoMount:false Filesystem:{Prefix:/" + node + " DiskPath:" + folder +
           " ReadOnly:false}} /" + node + "/x";
  };
  // The entry x need not exist: the worker's line is written before the lookup, so the error is
  // ignored. It is the third line of a Stat, and a shorter trace gives an empty string instead of
  // reading past the end.
  auto targetLine = [&](const std::string& name) {
    Error err;
    router().Stat(ctx, name, &err);
    Lines lines = TakeLines();
    return lines.size() >= 3 ? lines[2] : "";
  };
  // The second round asks again once both renderings have been made, and switching between the two
  // folders would show one being used for the other.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(targetLine("/disk/test/x"), described("test", web));
    EXPECT_EQ(targetLine("/disk/test2/x"), described("test2", mod));
  }
  // The server and the test each hold the worker, so both must let go of it before it can be
  // destroyed.
  server->RemoveWorker("/test");
  test.reset();
  EXPECT_EQ(targetLine("/disk/test/x"), "Target Worker:  <nil> /test/x");
  // Workers made and dropped in turn under the same root path, over a
  // folder of their own each.
  for (int i = 0; i < 3; ++i) {
    const std::string folder = tmp / ("f" + std::to_string(i));
    ::mkdir(folder.c_str(), 0755);
    // A new worker may get the memory address of the one just dropped. A rendering remembered by
    // address alone would then show the previous folder, which is why each round uses a folder of
    // its own.
    test = Add("test", folder);
    EXPECT_EQ(targetLine("/disk/test/x"), described("test", folder)) << i;
    server->RemoveWorker("/test");
    test.reset();
  }
}

// What one call of a name writes and answers.
struct Seen {
  Lines lines;
  std::string answer;  // the entry's name and size, or the error
};

// A read-only OpenFile and a Stat of a name taken again (its way then kept)
// write and answer what they did the first time and what the long way
// does: an OpenFile that is not plain O_RDONLY, which writes the same lines.
TEST_F(ShareTest, ARepeatedCallWritesAndAnswersAsTheFirst) {
  AddBoth();
  ::mkdir((web + "/sub").c_str(), 0755);
  WriteFile(web + "/a.txt", "abc");
  WriteFile(web + "/sub/b.txt", "hello");
  WriteFile(mod + "/a.txt", "x");
  auto stat = [&](const std::string& name) {
    Error err;
    auto info = router().Stat(ctx, name, &err);
    // The error is looked at first, because info is null when the lookup failed.
    std::string answer = err ? err.Text() : info->Name() + " " + std::to_string(info->Size());
    return Seen{TakeLines(), answer};
  };
  auto open = [&](const std::string& name, int flag) {
    Error err;
    auto file = router().OpenFile(ctx, name, flag, 0, &err);
    std::string answer = err.Text();
    if (!err) {
      auto info = file->Stat(&err);
      answer = err ? err.Text() : info->Name() + " " + std::to_string(info->Size());
      file->Close();
    }
    // Taken after Close, so lines written by the opened file count as well. For /disk/ those are
    // the virtual root's own "Stat called" and "Close called".
    Lines lines = TakeLines();
    return Seen{lines, answer};
  };
  // The names mix plain ones with dots to be cleaned, missing entries, a file used as a folder and
  // an unknown root folder. The length 14 keeps the zero byte and the b after it; without it the
  // string would end at a. 2000 letters exceed the 255 bytes Linux file systems commonly allow in
  // a name.
  const std::string names[] = {
      "/disk/test/a.txt",
      "/disk/test/./sub/../a.txt",
      "/disk/test/sub/b.txt",
      "/disk/test/sub/",
      "/disk/test",
      "/disk/test2/a.txt",
      "test/a.txt",
      "/disk/test/missing",
      "/disk/test/a.txt/x",
      "/disk/nope/a.txt",
      "/disk/",
      "/disk/test/a\x01b",
      std::string("/disk/test/a\0b", 14),
      "/disk/test/" + std::string(2000, 'n'),
  };
  for (const std::string& name : names) {
    // The first answers serve as the reference, errors included: a failed lookup has to repeat its
    // text and its lines just as a successful one does.
    const Seen firstStat = stat(name);
    const Seen firstOpen = open(name, O_RDONLY);
    for (int again = 0; again < 2; ++again) {
      const Seen s = stat(name);
      EXPECT_EQ(s.lines, firstStat.lines) << name;
      EXPECT_EQ(s.answer, firstStat.answer) << name;
      const Seen o = open(name, O_RDONLY);
      EXPECT_EQ(o.lines, firstOpen.lines) << name;
      EXPECT_EQ(o.answer, firstOpen.answer) << name;
    }
    // O_CLOEXEC changes neither the lines nor the answer, but makes the flags differ from plain
    // O_RDONLY, which is all it takes to leave the short way.
    const Seen longWay = open(name, O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(longWay.lines, firstOpen.lines) << name;
    EXPECT_EQ(longWay.answer, firstOpen.answer) << name;
  }
}

// A walk asks for each child of a folder in turn: the way of a plain name
// is made from the folder's part, which one folder's children share, and
// writes and answers as the way made whole and as the long way do, in
// whatever folder came before.
TEST_F(ShareTest, SiblingsWriteAndAnswerAsTheirOwnWays) {
  AddBoth();
  ::mkdir((web + "/sub").c_str(), 0755);
  WriteFile(web + "/a.txt", "abc");
  WriteFile(web + "/sub/b.txt", "hello");
  WriteFile(web + "/sub/c.txt", "hi");
  WriteFile(mod + "/a.txt", "x");
  // One name in its successive forms. For /disk/test/sub/.. the share path is /test/sub/.., the
  // cleaned path /test/ and the path inside the folder a single slash, so the answer is web
  // itself. The share form keeps its dots because the router's lines show it uncleaned.
  struct Case {
    std::string name, share, root, cleaned, rel, answer;
  };
  // The order matters: b.txt and c.txt share a folder, the dotted names must not be taken as plain
  // children of it, and the visits to test2 and back to sub check that the folder's part is
  // replaced when the folder changes.
  const Case cases[] = {
      {"/disk/test/sub/b.txt", "/test/sub/b.txt", "test", "/test/sub/b.txt/", "/sub/b.txt/",
       "b.txt 5"},
      {"/disk/test/sub/c.txt", "/test/sub/c.txt", "test", "/test/sub/c.txt/", "/sub/c.txt/",
       "c.txt 2"},
      {"/disk/test/sub/missing", "/test/sub/missing", "test", "/test/sub/missing/", "/sub/missing/",
       "not found"},
      {"/disk/test/./sub/b.txt", "/test/./sub/b.txt", "test", "/test/sub/b.txt/", "/sub/b.txt/",
       "b.txt 5"},
      {"/disk/test//sub/c.txt", "/test//sub/c.txt", "test", "/test/sub/c.txt/", "/sub/c.txt/",
       "c.txt 2"},
      {"/disk/test/sub/..", "/test/sub/..", "test", "/test/", "/", "web 0"},
      {"/disk/test/sub/.", "/test/sub/.", "test", "/test/sub/", "/sub/", "sub 0"},
      {"/disk/test/a.txt", "/test/a.txt", "test", "/test/a.txt/", "/a.txt/", "a.txt 3"},
      {"/disk/test/sub/../a.txt", "/test/sub/../a.txt", "test", "/test/a.txt/", "/a.txt/",
       "a.txt 3"},
      {"/disk/test2/a.txt", "/test2/a.txt", "test2", "/test2/a.txt/", "/a.txt/", "a.txt 1"},
      {"/disk/test/sub/b.txt", "/test/sub/b.txt", "test", "/test/sub/b.txt/", "/sub/b.txt/",
       "b.txt 5"},
      {"test/sub/c.txt", "/test/sub/c.txt", "test", "/test/sub/c.txt/", "/sub/c.txt/", "c.txt 2"},
      {"/disk/test/../test2/a.txt", "/test/../test2/a.txt", "test2", "/test2/a.txt/", "/a.txt/",
       "a.txt 1"},
  };
  // A missing entry is reduced to two words because the error texts of Stat and OpenFile name
  // different calls. A folder's size depends on the file system, so it is given as 0.
  auto answerOf = [](const Error& err, const tolmfs::EntryInfoPtr& info) {
    if (Is(err, tolmfs::NotFound)) return std::string("not found");
    if (err) return err.Text();
    return info->Name() + " " + std::to_string(info->IsDir() ? 0 : info->Size());
  };
  // The second round starts from whatever the first one left behind, so the first cases now follow
  // a name in test2.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      const std::string folder = c.root == "test" ? web : mod;
      const std::string tag = "[Tolmdir] /" + c.root + " " + c.cleaned + " " + c.rel;
      Error err;
      auto info = router().Stat(ctx, c.name, &err);
      EXPECT_EQ(answerOf(err, info), c.answer) << c.name;
      EXPECT_EQ(TakeLines(),
                (Lines{"Stat called to " + c.share, "Requesting Root Path:  /" + c.root,
                       "Target Worker:  {RootPath:/" + c.root + " DiskUUID: DiskPath: Subpath:" +
                           folder + " ReadOnly:false AutoMount:false Filesystem:{Prefix:/" +
                           c.root + " DiskPath:" + folder + " ReadOnly:false}} " + c.share,
                       tag, "[Tolmdir] Stat called to " + c.rel}))
          << c.name;
      // An OpenFile writes four lines where a Stat writes five: it has no line for the target
      // worker.
      const Lines openLines = {"OpenFile called to " + c.share, "Requesting Root Path:  /" + c.root,
                               tag, "[Tolmdir] OpenFile called to " + c.rel};
      for (int flag : {O_RDONLY, O_RDONLY | O_CLOEXEC}) {
        auto file = router().OpenFile(ctx, c.name, flag, 0, &err);
        // Stays null when the open fails, which is harmless as answerOf looks at the error before
        // the entry.
        tolmfs::EntryInfoPtr opened;
        if (!err) {
          opened = file->Stat(&err);
          file->Close();
        }
        EXPECT_EQ(answerOf(err, opened), c.answer) << c.name << " " << flag;
        EXPECT_EQ(TakeLines(), openLines) << c.name << " " << flag;
      }
    }
  }
}

// Two shares in one thread, the same root folder name in each over its
// own folder: a way kept for one is never taken for the other, and a
// folder with a sink of its own still gets its lines.
TEST_F(ShareTest, AKeptWayBelongsToItsShareAndSink) {
  AddBoth();
  WriteFile(web + "/a.txt", "abc");
  WriteFile(mod + "/a.txt", "modmod");
  Error err;
  auto other = tolmfs::NewWebdavInterfaceServer("/disk/", &err);
  ASSERT_TRUE(err.ok());
  RecordingSink otherSink;
  // The second share traces to a sink of its own, and so does its folder below, so a line sent to
  // the wrong share would show up in the counts.
  other->RootRouter->sink = &otherSink;
  auto w = tolmworker::NewWorker("test", mod, &err);
  ASSERT_TRUE(err.ok());
  w->Filesystem->sink = &otherSink;
  ASSERT_TRUE(other->AddWorker(w).ok());
  for (int round = 0; round < 2; ++round) {
    auto mine = router().Stat(ctx, "/disk/test/a.txt", &err);
    ASSERT_TRUE(err.ok());
    // Both shares get the very same name, and only the sizes tell the folders apart: abc has 3
    // bytes, modmod 6.
    EXPECT_EQ(mine->Size(), 3);
    auto theirs = other->RootRouter->Stat(ctx, "/disk/test/a.txt", &err);
    ASSERT_TRUE(err.ok());
    EXPECT_EQ(theirs->Size(), 6);
    EXPECT_EQ(TakeLines().size(), 5u);
    EXPECT_EQ(std::exchange(otherSink.lines, {}).size(), 5u);
  }
  // The folder's lines go to the folder's sink, the first call and later.
  test->Filesystem->sink = &otherSink;
  // The way to a.txt was already kept while the folder still used the first sink. The folder's
  // lines must follow the change, while the router's two stay where they were.
  for (int round = 0; round < 2; ++round) {
    auto file = router().OpenFile(ctx, "/disk/test/a.txt", O_RDONLY, 0, &err);
    ASSERT_TRUE(err.ok());
    file->Close();
    EXPECT_EQ(TakeLines(),
              (Lines{"OpenFile called to /test/a.txt", "Requesting Root Path:  /test"}));
    EXPECT_EQ(std::exchange(otherSink.lines, {}), (Lines{"[Tolmdir] /test /test/a.txt/ /a.txt/",
                                                         "[Tolmdir] OpenFile called to /a.txt/"}));
  }
  // otherSink ends with this test's body, but the folder belongs to the fixture and outlives it,
  // so it must not keep pointing there.
  test->Filesystem->sink = &sink;
}

TEST_F(ShareTest, AnUnknownRootFolderIsNotFound) {
  AddBoth();
  Error err;
  EXPECT_EQ(router().Stat(ctx, "/disk/nope/x", &err), nullptr);
  EXPECT_TRUE(Is(err, tolmfs::NotFound));
  // Stat traces the missing worker as <nil> before it fails, while OpenFile stops after the root
  // path. No folder is reached, so no [Tolmdir] line follows.
  EXPECT_EQ(TakeLines(), (Lines{"Stat called to /nope/x", "Requesting Root Path:  /nope",
                                "Target Worker:  <nil> /nope/x"}));
  EXPECT_EQ(router().OpenFile(ctx, "/disk/nope/x", O_RDONLY, 0, &err), nullptr);
  EXPECT_TRUE(Is(err, tolmfs::NotFound));
  EXPECT_EQ(TakeLines(), (Lines{"OpenFile called to /nope/x", "Requesting Root Path:  /nope"}));
}

TEST_F(ShareTest, TheShareRootIsVirtual) {
  AddBoth();
  // All three become a single slash in fixpath and are answered by the router itself, so no root
  // path is requested, even with no worker involved.
  for (std::string name : {"/disk/", "", "/disk//"}) {
    Error err;
    auto before = platform::Now();
    auto info = router().Stat(ctx, name, &err);
    auto after = platform::Now();
    ASSERT_TRUE(err.ok());
    EXPECT_EQ(info->Name(), "/");
    EXPECT_EQ(info->Size(), 0);
    EXPECT_EQ(info->Mode(), 0x80000000u);
    EXPECT_TRUE(info->IsDir());
    EXPECT_EQ(info->Sys(), nullptr);
    // The virtual root has no time stored on a disk. It reports the moment of the call, which can
    // only be checked by the two clock readings around it.
    EXPECT_TRUE(before <= info->ModTime() && info->ModTime() <= after);
    EXPECT_EQ(TakeLines(), Lines{"Stat called to /"}) << name;

    auto file = router().OpenFile(ctx, name, O_RDONLY, 0, &err);
    ASSERT_TRUE(err.ok());
    auto fi = file->Stat(&err);
    EXPECT_EQ(fi->Name(), "/");
    EXPECT_EQ(fi->Mode(), tolmfs::ModeDir);
    EXPECT_EQ(TakeLines(), (Lines{"OpenFile called to /", "Stat called"})) << name;
  }
}

TEST_F(ShareTest, TheVirtualRootReadsAndWritesNothing) {
  Error err;
  auto root = router().OpenFile(ctx, "/disk/", O_RDWR, 0, &err);
  TakeLines();
  // Filled with a known letter, so that a read which returned 0 but still wrote into the buffer
  // would be noticed.
  char buf[8] = {'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k'};
  EXPECT_EQ(root->Read(buf, &err), 0u);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(std::string(buf, 8), "kkkkkkkk");
  EXPECT_EQ(root->Write(std::string_view("data"), &err), 0u);
  EXPECT_TRUE(err.ok());
  // Every seek answers 0 without an error, whether it asks for 42 from the start or for 3 before
  // the end, where a real file would report a failure if it were empty.
  EXPECT_EQ(root->Seek(42, SEEK_SET, &err), 0);
  EXPECT_EQ(root->Seek(-3, SEEK_END, &err), 0);
  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(root->Close().ok());
  EXPECT_EQ(TakeLines(),
            (Lines{"Read called", "Write called", "Seek called", "Seek called", "Close called"}));
}

TEST_F(ShareTest, ReaddirOfTheRootListsTheRootFolders) {
  struct Case {
    std::vector<std::string> nodes;
    int count;
  };
  const Case cases[] = {{{}, 0}, {{"test"}, 0}, {{"test", "test2"}, 0}, {{"test", "test2"}, 1}};
  for (const Case& c : cases) {
    // Set up again for every case, so that the root folders added by the one before do not appear
    // in this listing.
    SetUp();
    std::set<std::string> want;
    for (const auto& n : c.nodes) {
      Add(n, n == "test" ? web : mod);
      want.insert("/" + n);
    }
    Error err;
    auto root = router().OpenFile(ctx, "/disk/", O_RDONLY, 0, &err);
    TakeLines();
    for (int call = 0; call < 2; ++call) {  // the whole list again, no end marker
      // The count does not limit the answer: with two root folders and a count of 1, both come
      // back.
      auto entries = root->Readdir(c.count, &err);
      ASSERT_TRUE(err.ok());
      std::set<std::string> got;
      for (const auto& e : entries) {
        got.insert(e->Name());
        EXPECT_EQ(e->Size(), 0);
        EXPECT_EQ(e->Mode(), 0x80000000u);
        EXPECT_TRUE(e->IsDir());
        EXPECT_EQ(e->IsDir(), (e->Mode() & tolmfs::ModeDir) != 0);
        EXPECT_EQ(e->Sys(), nullptr);
      }
      // A set hides duplicates, so the number of entries is compared separately. The set itself is
      // needed because no order of the root folders is promised here.
      EXPECT_EQ(entries.size(), c.nodes.size());
      EXPECT_EQ(got, want) << "count " << c.count;
      EXPECT_EQ(TakeLines(), Lines{"Readdir called"});
    }
  }
}

TEST_F(ShareTest, MkdirRemoveAllAndRenameReachTheWorker) {
  AddBoth();
  WriteFile(web + "/a.txt", "abc");
  EXPECT_TRUE(router().Mkdir(ctx, "/disk/test/newdir", 0755).ok());
  EXPECT_TRUE(Exists(web + "/newdir"));
  EXPECT_EQ(TakeLines(), (Lines{"Mkdir called to /test/newdir", "Requesting Root Path:  /test",
                                "[Tolmdir] /test /test/newdir/ /newdir/",
                                "[Tolmdir] Mkdir called to /newdir/"}));

  EXPECT_TRUE(router().Rename(ctx, "/disk/test/a.txt", "/disk/test/b.txt").ok());
  EXPECT_EQ(ReadFile(web + "/b.txt"), "abc");
  // The root path is requested once for each side, even though both lie in the same folder.
  EXPECT_EQ(TakeLines(),
            (Lines{"Rename called from /test/a.txt to /test/b.txt", "Requesting Root Path:  /test",
                   "Requesting Root Path:  /test", "[Tolmdir] /test /test/a.txt/ /a.txt/",
                   "[Tolmdir] /test /test/b.txt/ /b.txt/",
                   "[Tolmdir] Rename called from /a.txt/ to /b.txt/"}));

  // A destination without the prefix names the same place.
  EXPECT_TRUE(router().Rename(ctx, "/disk/test/b.txt", "/test/c.txt").ok());
  EXPECT_EQ(ReadFile(web + "/c.txt"), "abc");
  TakeLines();

  EXPECT_TRUE(router().RemoveAll(ctx, "/disk/test/newdir").ok());
  EXPECT_FALSE(Exists(web + "/newdir"));
  // The path given to the folder ends in a slash like the others, but what is removed is newdir
  // alone, not its parent.
  EXPECT_EQ(TakeLines(), (Lines{"RemoveAll called to /test/newdir", "Requesting Root Path:  /test",
                                "[Tolmdir] /test /test/newdir/ /newdir/",
                                "[Tolmdir] RemoveAll called to /newdir/"}));
}

TEST_F(ShareTest, TheShareRootAndUnknownFoldersCannotBeChanged) {
  AddBoth();
  WriteFile(web + "/a.txt", "abc");
  struct Case {
    const char* what;
    Error err;
    // Kinds are compared by address, so each case points at the one object that stands for its
    // kind.
    const platform::Kind* kind;
    std::string text;  // "" when only the kind matters
  };
  // The calls run here, in order, while the array is being filled, and the loop below only looks
  // at their results. Every one must fail without effect, as later cases use a.txt again: a rename
  // that went through would change what they meet.
  const Case cases[] = {
      {"mkdir root", router().Mkdir(ctx, "/disk/", 0755), &tolmfs::AlreadyExists, ""},
      {"remove root", router().RemoveAll(ctx, "/disk/"), &tolmfs::InvalidArgument, ""},
      {"remove root by slashes", router().RemoveAll(ctx, "/disk//"), &tolmfs::InvalidArgument, ""},
      {"rename root", router().Rename(ctx, "/disk/", "/disk/test/x"), &tolmfs::InvalidArgument, ""},
      {"rename onto root", router().Rename(ctx, "/disk/test/a.txt", "/disk/"),
       &tolmfs::InvalidArgument, ""},
      {"mkdir unknown", router().Mkdir(ctx, "/disk/nope/d", 0755), &tolmfs::NotFound, ""},
      {"remove unknown", router().RemoveAll(ctx, "/disk/nope/d"), &tolmfs::NotFound, ""},
      {"rename from unknown", router().Rename(ctx, "/disk/nope/a", "/disk/test/a"),
       &tolmfs::NotFound, ""},
      {"rename to unknown", router().Rename(ctx, "/disk/test/a.txt", "/disk/nope/a"),
       &tolmfs::NotFound, ""},
      {"remove a root folder", router().RemoveAll(ctx, "/disk/test"), &tolmfs::InvalidArgument,
       "invalid argument"},
      {"rename a root folder", router().Rename(ctx, "/disk/test", "/disk/test2/x"),
       &tolmfs::InvalidArgument, "invalid argument"},
      {"mkdir a root folder", router().Mkdir(ctx, "/disk/test/", 0755), &tolmfs::AlreadyExists,
       "mkdir " + web + ": file exists"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.kind(), c.kind) << c.what << ": " << c.err.Text();
    if (!c.text.empty()) {
      EXPECT_EQ(c.err.Text(), c.text) << c.what;
    }
  }
  // Checked once after all the refusals: the source kept its content, and no x was made in either
  // folder.
  EXPECT_EQ(ReadFile(web + "/a.txt"), "abc");
  EXPECT_FALSE(Exists(web + "/x"));
  EXPECT_FALSE(Exists(mod + "/x"));
}

}  // namespace
