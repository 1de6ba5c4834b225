// Workers, the registry and the request log line.
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "mod/tolmfs/requestlog.h"
#include "mod/tolmfs/tolmfs.h"
#include "support.h"

namespace {

using namespace tolmfs_test;
using tolmfs::Error;

// Runs the test body in another working directory and comes back.
class InDir {
 public:
  // The current directory is saved before the change. If getcwd fails, the destructor goes to "/"
  // instead.
  explicit InDir(const std::string& dir) {
    char buf[4096];
    old_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  // Runs on each way out of the test body, also when a failed ASSERT returns early, so later tests
  // start in the old directory.
  ~InDir() { (void)::chdir(old_.c_str()); }

 private:
  std::string old_;
};

// Resolves symlinks and dot parts. With a null buffer realpath allocates the result, which is
// freed here; a path that cannot be resolved comes back unchanged.
std::string RealPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  std::string s = r ? r : p;
  ::free(r);
  return s;
}

TEST(NewWorker, MakesTheRootPathAndTheAbsoluteFolder) {
  TempDir tmp;
  // The expected folders are compared as plain strings, so a temporary directory reached through a
  // symlink has to be resolved first.
  const std::string base = RealPath(tmp.path());
  ::mkdir((base + "/web").c_str(), 0755);
  // Declared after tmp and so destroyed before it: the process leaves the directory before tmp
  // goes away.
  InDir in(base);
  struct Case {
    std::string node, folder, rootPath, subpath;
  };
  // The node gains a leading slash only when it lacks one, and an empty node becomes "/". The
  // folder is made absolute and cleaned: "web/" loses its slash, and "web/../web" ends as base +
  // "/web".
  const Case cases[] = {
      {"test", "./web", "/test", base + "/web"},
      {"/test", "web/", "/test", base + "/web"},
      {"", "web/../web", "/", base + "/web"},
      {"x", base + "/web", "/x", base + "/web"},
  };
  for (const Case& c : cases) {
    Error err;
    auto w = tolmworker::NewWorker(c.node, c.folder, &err);
    ASSERT_TRUE(err.ok()) << c.node << ": " << err.Text();
    EXPECT_EQ(w->RootPath, c.rootPath);
    EXPECT_EQ(w->Subpath, c.subpath);
    EXPECT_EQ(w->DiskUUID, "");
    EXPECT_EQ(w->DiskPath, "");
    EXPECT_FALSE(w->ReadOnly);
    EXPECT_FALSE(w->AutoMount);
    ASSERT_NE(w->Filesystem, nullptr);
    EXPECT_EQ(w->Filesystem->Prefix, c.rootPath);
    EXPECT_EQ(w->Filesystem->DiskPath, c.subpath);
    EXPECT_FALSE(w->Filesystem->ReadOnly);
  }

  Error err;
  // No "mod" folder was made under base, so no worker is returned. The error names the absolute
  // path although a relative one was passed in.
  EXPECT_EQ(tolmworker::NewWorker("test2", "./mod", &err), nullptr);
  EXPECT_TRUE(Is(err, tolmfs::NotFound));
  EXPECT_EQ(err.Text(), "stat " + base + "/mod: no such file or directory");
}

TEST(Describe, RendersTheWorkerOnOneLine) {
  tolmworker::Worker w;
  w.RootPath = "/test";
  w.DiskUUID = "u-1";
  w.Subpath = "/srv/web";
  w.AutoMount = true;
  EXPECT_EQ(tolmworker::Describe(&w),
            "{RootPath:/test DiskUUID:u-1 DiskPath: Subpath:/srv/web ReadOnly:false AutoMount:true "
            "Filesystem:<nil>}");
  // The router is read-only while the worker is not, so the expected text shows that each ReadOnly
  // is printed from its own object.
  w.Filesystem = std::make_unique<tolmfile::RouterDir>("/test", "/srv/web", true);
  EXPECT_EQ(tolmworker::Describe(&w),
            "{RootPath:/test DiskUUID:u-1 DiskPath: Subpath:/srv/web ReadOnly:false AutoMount:true "
            "Filesystem:{Prefix:/test DiskPath:/srv/web ReadOnly:true}}");
  EXPECT_EQ(tolmworker::Describe(nullptr), "<nil>");
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error err;
    server = tolmfs::NewWebdavInterfaceServer("/disk/", &err);
    ASSERT_TRUE(err.ok());
  }
  // Builds the least that AddWorker accepts: a root path and a router. The registry tests only
  // register and look up such workers, so the folder need not exist.
  tolmfs::WorkerPtr Worker(std::string rootPath) {
    auto w = std::make_shared<tolmworker::Worker>();
    w->RootPath = rootPath;
    w->Filesystem = std::make_unique<tolmfile::RouterDir>(rootPath, "/nowhere", false);
    return w;
  }
  // Returned as a set, so the tests do not depend on the order in which the registry lists its
  // paths.
  std::set<std::string> Registered() {
    Error err;
    auto v = server->GetRegisteredRootFolders(&err);
    EXPECT_TRUE(err.ok());
    return {v.begin(), v.end()};
  }
  std::unique_ptr<tolmfs::Server> server;
};

TEST_F(RegistryTest, NewServerOwnsItsRouter) {
  EXPECT_EQ(server->Prefix(), "/disk/");
  ASSERT_NE(server->RootRouter, nullptr);
  EXPECT_EQ(server->RootRouter->pathPrefix, "/disk/");
  EXPECT_EQ(server->RootRouter->parent, server.get());
  EXPECT_TRUE(Registered().empty());
}

TEST_F(RegistryTest, AddWorkerKeepsTheFirstOfARootPath) {
  auto first = Worker("/test");
  auto second = Worker("/test");
  EXPECT_TRUE(server->AddWorker(first).ok());
  Error err = server->AddWorker(second);
  EXPECT_TRUE(Is(err, tolmfs::AlreadyExists));
  EXPECT_EQ(err.Text(), "file already exists");
  // Compares the pointers: both workers have the same RootPath, so only identity shows that the
  // refused one did not replace the first.
  EXPECT_EQ(server->LoadedWorkers.Load("/test"), first);
  EXPECT_TRUE(server->AddWorker(Worker("/test2")).ok());
  EXPECT_EQ(Registered(), (std::set<std::string>{"/test", "/test2"}));

  EXPECT_TRUE(Is(server->AddWorker(nullptr), tolmfs::InvalidArgument));
  auto bare = std::make_shared<tolmworker::Worker>();
  bare->RootPath = "/bare";
  EXPECT_TRUE(Is(server->AddWorker(bare), tolmfs::InvalidArgument)) << "a worker needs its router";

  server->RemoveWorker("/test");
  // Removing a path that was never registered leaves the other entries alone.
  server->RemoveWorker("/never");
  EXPECT_EQ(Registered(), std::set<std::string>{"/test2"});
  EXPECT_TRUE(server->AddWorker(second).ok()) << "the root path is free again";
}

// "/a" is stored before the readers start and is never removed, so each lookup must find it. "/b"
// and "/c" come and go, so a reader accepts null for them but not a worker with another root path.
TEST_F(RegistryTest, ReadersAndAWriterShareTheRegistry) {
  const std::set<std::string> known = {"/a", "/b", "/c"};
  server->AddWorker(Worker("/a"));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        Error err;
        for (const auto& p : server->GetRegisteredRootFolders(&err)) {
          if (!known.count(p)) ++bad;
        }
        auto w = server->LoadedWorkers.Load("/a");
        if (w == nullptr || w->RootPath != "/a") ++bad;
        // Find gives a plain pointer that holds no ownership, so reading RootPath through f relies
        // on the worker staying alive even if the writer removes it meanwhile.
        const tolmworker::Worker* f = server->LoadedWorkers.Find("/a");
        if (f == nullptr || f->RootPath != "/a") ++bad;
        for (const char* k : {"/b", "/c"}) {
          f = server->LoadedWorkers.Find(k);
          if (f != nullptr && f->RootPath != k) ++bad;
        }
      }
    });
  }
  // Even rounds add "/c" and remove "/b", odd rounds do the reverse, so each add finds its path
  // free. The last round, 1999, is odd and leaves "/b" present and "/c" gone.
  for (int i = 0; i < 2000; ++i) {
    server->AddWorker(Worker(i % 2 ? "/b" : "/c"));
    server->RemoveWorker(i % 2 ? "/c" : "/b");
  }
  // The readers loop until this is set, and they hold references to locals, so they must be joined
  // before the test returns.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // The last change is seen by a thread that looked before it.
  EXPECT_NE(server->LoadedWorkers.Find("/b"), nullptr);
  EXPECT_EQ(server->LoadedWorkers.Find("/c"), nullptr);
}

TEST(WorkerMap, ChangesAreSeenAtOnceAndPointersHandedOutStayValid) {
  auto make = [](std::string root) {
    auto w = std::make_shared<tolmworker::Worker>();
    w->RootPath = std::move(root);
    return w;
  };
  auto map = std::make_unique<tolmfs::WorkerMap>();
  map->Store("/a", make("/a"));
  // The test keeps no shared pointer to this worker, so after the replacement and the removal
  // below only the map can be keeping it alive.
  const tolmworker::Worker* first = map->Find("/a");
  ASSERT_NE(first, nullptr);
  map->Store("/a", make("/a2"));
  EXPECT_EQ(map->Find("/a")->RootPath, "/a2") << "a replacement is seen by the next lookup";
  map->Delete("/a");
  EXPECT_EQ(map->Find("/a"), nullptr);
  EXPECT_EQ(first->RootPath, "/a") << "a worker handed out outlives its removal";
  // A new map, perhaps at the same address, shows nothing of the old one.
  map->Store("/a", make("/old"));
  // This lookup has to come before the reset: it gives the thread a result from the old map, which
  // must not turn up in the new one.
  ASSERT_EQ(map->Find("/a")->RootPath, "/old");
  map.reset();
  map = std::make_unique<tolmfs::WorkerMap>();
  EXPECT_EQ(map->Find("/a"), nullptr);
  map->Store("/a", make("/new"));
  EXPECT_EQ(map->Find("/a")->RootPath, "/new");
}

// Without an error the line ends in a space and a newline; with one, ", ERROR: " and its text
// follow the URL. Control bytes in the method, URL or error become \x and two hex digits, so a tab
// is written as \x09, while "%20" and "%s" pass through untouched.
TEST(RequestLogLine, NamesMethodUrlAndError) {
  struct Case {
    std::string method, url;
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {"PROPFIND", "/disk/test/", {}, "WEBDAV [PROPFIND]: /disk/test/ \n"},
      {"GET", "/disk/a%20b?x=%s", Error::Of(tolmfs::NotFound),
       "WEBDAV [GET]: /disk/a%20b?x=%s, ERROR: file does not exist\n"},
      {"MOVE", "/disk/x", Error::FromErrno2("rename", "/a", "/b", EXDEV),
       "WEBDAV [MOVE]: /disk/x, ERROR: rename /a /b: invalid cross-device link\n"},
      // A decoded newline in a path cannot forge a second line.
      {"GET", "/disk/test/foo",
       Error::FromErrno("stat", "/w/foo\n2026/12/21 00:00:00 WEBDAV [DELETE]", ENOENT),
       "WEBDAV [GET]: /disk/test/foo, ERROR: stat /w/foo\\x0a2026/12/21 00:00:00 WEBDAV [DELETE]: "
       "no such "
       "file or directory\n"},
      {"GET\x7f", "/a\tb\r", {}, "WEBDAV [GET\\x7f]: /a\\x09b\\x0d \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(tolmfs::RequestLogLine(c.method, c.url, c.err), c.want);
}

}  // namespace
