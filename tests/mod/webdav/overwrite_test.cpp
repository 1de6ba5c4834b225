// COPY and MOVE onto a resource that exists: it is replaced only by a whole
// new one, so that whatever fails on the way (a full disk, a copy between
// file systems) leaves it byte for byte and no temporary name behind. Run
// over the real share, the failures injected through the seams; what is
// left of an old destination, over the in-memory file system.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "mod/tolmfs/tolmfs.h"
#include "tests/mod/tolmfs/support.h"
#include "tests/mod/webdav/harness.h"
#include "tests/support/faultfs.h"
#include "tests/support/memfs.h"

namespace {

using testing_support::FaultFS;
using tolmfs_test::ReadFile;
using tolmfs_test::TempDir;
using tolmfs_test::WriteFile;
using webdav_test::Harness;
using Headers = std::vector<std::pair<std::string, std::string>>;

class Quiet : public logx::LineSink {
 public:
  void Line(std::string_view) override {}
};

// Every entry below dir, hidden ones included, with its content.
std::string Tree(const std::string& dir) {
  std::vector<std::string> lines;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string rel = e.path().string().substr(dir.size());
    lines.push_back(rel + (e.is_directory() ? "/" : " " + ReadFile(e.path().string())));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// A share of two root folders, /test over web and /test2 over mod.
class Overwrite : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(web.c_str(), 0755);
    ::mkdir(mod.c_str(), 0755);
    tolmfs::Error err;
    server = tolmfs::NewWebdavInterfaceServer("/disk/", &err);
    ASSERT_TRUE(err.ok());
    server->RootRouter->sink = &quiet;
    for (auto [node, folder, w] : {std::tuple{"test", web, &test}, {"test2", mod, &test2}}) {
      *w = tolmworker::NewWorker(node, folder, &err);
      ASSERT_TRUE(err.ok()) << err.Text();
      (*w)->Filesystem->sink = &quiet;
      ASSERT_TRUE(server->AddWorker(*w).ok());
    }
    const std::string big(300 * 1024, 'n');
    WriteFile(web + "/new.bin", big);
    ::mkdir((web + "/tree").c_str(), 0755);
    WriteFile(web + "/tree/big", big);
    for (const std::string& dir : {web, mod}) {
      WriteFile(dir + "/keep.bin", "kept");
      ::mkdir((dir + "/dest").c_str(), 0755);
      WriteFile(dir + "/dest/k", "kept too");
    }
  }

  TempDir tmp;
  const std::string web = tmp / "web";
  const std::string mod = tmp / "mod";
  Quiet quiet;
  std::unique_ptr<tolmfs::Server> server;
  tolmfs::WorkerPtr test, test2;
};

struct Case {
  const char* what;
  std::string from, to;
};

TEST_F(Overwrite, ACopyOntoAFullDiskLeavesTheDestinationAsItWas) {
  const Case cases[] = {
      {"a file onto a file", "/disk/test/new.bin", "/disk/test/keep.bin"},
      {"a folder onto a folder", "/disk/test/tree", "/disk/test/dest"},
      {"a file onto a folder", "/disk/test/new.bin", "/disk/test2/dest"},
      {"a folder onto a file", "/disk/test/tree", "/disk/test2/keep.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = Tree(tmp.path());
    FaultFS full(*server->RootRouter);
    full.FailEvery(FaultFS::Op::Write, platform::Error::FromErrno("write", "disk", ENOSPC));
    Harness h(full);
    auto rec = h.Do("COPY", c.from, "", Headers{{"Destination", c.to}, {"Overwrite", "T"}});
    EXPECT_EQ(rec.status, 500);
    EXPECT_EQ(h.OnlyLoggedError(), "write disk: no space left on device");
    EXPECT_EQ(Tree(tmp.path()), before);
  }
}

TEST_F(Overwrite, AMoveAcrossFileSystemsThatFailsLeavesTheDestinationAsItWas) {
  // Every rename from web answers EXDEV; the copy to mod fills the disk.
  test->Filesystem->dir.ops.rename = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  test->Filesystem->dir.ops.write = [left = 1](int fd, const void* buf,
                                               std::size_t n) mutable -> ssize_t {
    if (left-- <= 0) {
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, buf, n);
  };
  const Case cases[] = {
      {"a file onto a file", "/disk/test/new.bin", "/disk/test2/keep.bin"},
      {"a folder onto a folder", "/disk/test/tree", "/disk/test2/dest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = Tree(tmp.path());
    Harness h(*server->RootRouter);
    auto rec = h.Do("MOVE", c.from, "", Headers{{"Destination", c.to}, {"Overwrite", "T"}});
    EXPECT_EQ(rec.status, 403);
    EXPECT_TRUE(h.OnlyLoggedError().starts_with("write " + mod + "/.")) << h.OnlyLoggedError();
    EXPECT_EQ(Tree(tmp.path()), before);
  }
}

// Once the new resource is in place, what of the old one cannot be removed
// is no failure of the request: it answers as done and logs what is left.
TEST(OverwriteLeftover, IsLoggedWithTheSuccess) {
  testing_support::MemFS mem;
  for (const char* d : {"/disk", "/disk/test", "/disk/test/tree", "/disk/test/dest"})
    ASSERT_FALSE(mem.AddDir(d));
  ASSERT_FALSE(mem.AddFile("/disk/test/tree/a", "new"));
  ASSERT_FALSE(mem.AddFile("/disk/test/a.txt", "new"));
  ASSERT_FALSE(mem.AddFile("/disk/test/b.txt", "old"));
  FaultFS fs(mem);
  const platform::Error left = FaultFS::Denied("remove", "/srv/.dest.tolmfs-replace-1/x");
  fs.LeaveBehind(left);
  for (const auto& [method, from, to] : {std::tuple{"COPY", "/disk/test/tree", "/disk/test/dest"},
                                         {"MOVE", "/disk/test/a.txt", "/disk/test/b.txt"}}) {
    SCOPED_TRACE(method);
    Harness h(fs);
    auto rec = h.Do(method, from, "", Headers{{"Destination", to}, {"Overwrite", "T"}});
    EXPECT_EQ(rec.status, 204);
    EXPECT_EQ(h.OnlyLoggedError(), left.Text());
  }
  platform::Error err;
  EXPECT_NE(mem.Stat({}, "/disk/test/dest/a", &err), nullptr);
  EXPECT_EQ(mem.Stat({}, "/disk/test/a.txt", &err), nullptr);
  tolmfs::DavFilePtr moved = mem.OpenFile({}, "/disk/test/b.txt", O_RDONLY, 0, &err);
  ASSERT_NE(moved, nullptr);
  char buf[8];
  EXPECT_EQ(std::string(buf, moved->Read(buf, &err)), "new");
}

}  // namespace
