// davfs2 with its stock settings (locks on, uploads delayed) mounting the
// share, and the save sequences programs run inside such a mount: sqlite3
// deletes and re-creates its journal, an editor writes a new file and
// renames it over the old one. davfs2 locks every file it writes and names
// those locks when it renames or deletes them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "tests/e2e/harness.h"
#include "tests/interop/clients.h"

namespace interop {
namespace {

TEST(Davfs2, ProgramsSaveThroughAStockMount) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting davfs2 needs root";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse to mount davfs2 with";
  ASSERT_TRUE(Installed("mount.davfs")) << "davfs2 is not installed; run scripts/install-deps";
  ASSERT_TRUE(Installed("sqlite3")) << "sqlite3 is not installed; run scripts/install-deps";

  e2e::TempDir dir;
  dir.Mkdir("web");
  dir.Mkdir("mod");
  dir.Mkdir("config");
  e2e::Server server(dir.path());
  e2e::TempDir local;
  // Only the credential prompt is turned off; every other setting is davfs2's own.
  const std::string conf = local.Write("davfs2.conf", "ask_auth 0\n");
  const std::string mnt = local.path() + "/mnt";
  std::filesystem::create_directory(mnt);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/disk/";
  ClientRun mount =
      RunClient({"mount", "-t", "davfs", "-o", "conf=" + conf, url, mnt}, local.path());
  ASSERT_EQ(mount.status, 0) << mount.out << mount.err;
  // Unmounted whatever happens below; the unmount also sends what davfs2
  // still holds back.
  auto unmount = [&] {
    return RunClient({"umount", mnt}, local.path(), "", {}, std::chrono::seconds(60));
  };
  struct Guard {
    std::function<ClientRun()> f;
    bool done = false;
    ~Guard() {
      if (!done) f();
    }
  } guard{unmount};

  const std::string db = mnt + "/test/db.sqlite";
  ClientRun made = RunClient(
      {"sqlite3", db, "create table t(x); insert into t values(1),(2); select count(*) from t;"},
      local.path());
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "2\n") << made.err;
  ClientRun again =
      RunClient({"sqlite3", db, "insert into t values(3); select sum(x) from t;"}, local.path());
  EXPECT_EQ(again.out, "6\n") << again.err;

  ClientRun save = RunClient({"sh", "-c",
                              "printf old > doc.txt && printf new > doc.txt.tmp && "
                              "mv doc.txt.tmp doc.txt && cat doc.txt"},
                             mnt + "/test");
  EXPECT_EQ(save.status, 0) << save.err;
  EXPECT_EQ(save.out, "new");

  guard.done = true;
  ClientRun un = unmount();
  ASSERT_EQ(un.status, 0) << un.out << un.err;
  EXPECT_EQ(ReadBytes(dir.path() + "/web/doc.txt"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/web/doc.txt.tmp"));
  ClientRun stored =
      RunClient({"sqlite3", dir.path() + "/web/db.sqlite", "select sum(x) from t;"}, local.path());
  EXPECT_EQ(stored.out, "6\n") << stored.err;
  const std::string log = server.Stderr();
  EXPECT_EQ(log.find("webdav: locked"), std::string::npos) << log;
}

}  // namespace
}  // namespace interop
