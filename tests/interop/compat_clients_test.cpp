// Real clients against a server without a configuration file (the fixed
// answers, where they fail) and with one (where they work): webdavclient3
// with its checks on, node's webdav unlocking, rclone's owncloud vendor
// keeping times and catching a change of the same size, GNOME's gvfs
// mounting the share root, davfs2's df, and headless Chromium uploading
// through the folder page. A client this machine cannot run is skipped
// with the reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "tests/e2e/harness.h"
#include "tests/interop/clients.h"

namespace interop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";  // Debian's, with Debian's modules

std::string script(std::string_view name) {
  return std::string(TOLMFS_SOURCE_DIR) + "/tests/interop/clients/" + std::string(name);
}

// A server in a folder of its own (web/ and mod/ as test and test2), with a
// configuration file (every client behaviour on) or without one.
class Served {
 public:
  explicit Served(bool configured) {
    dir.Mkdir("web");
    dir.Mkdir("mod");
    dir.Mkdir("config");
    if (configured) dir.Write("config/tolmfsd.toml", "trace = false\n");
    server = std::make_unique<e2e::Server>(dir.path());
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  std::string Web(std::string_view rel = "") const {
    return dir.path() + "/web/" + std::string(rel);
  }

  e2e::TempDir dir;
  std::unique_ptr<e2e::Server> server;
  std::string base;
};

bool pythonHas(std::string_view module) {
  return access(kPython, X_OK) == 0 &&
         RunClient({kPython, "-c", "import " + std::string(module)}, "/").status == 0;
}

TEST(RealClients, Webdavclient3WithItsChecksOn) {
  if (!pythonHas("webdav3.client"))
    GTEST_SKIP() << "webdavclient3 is not installed (Debian package python3-webdavclient)";
  for (bool configured : {false, true}) {
    SCOPED_TRACE(configured ? "with a configuration file" : "without one");
    Served s(configured);
    e2e::TempDir local;
    ClientRun r =
        RunClient({kPython, script("webdavclient3_steps.py"), s.base + "/disk/test/", local.path()},
                  local.path());
    if (configured) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
    } else {
      // Every step after the first needs a HEAD of a folder to answer 200.
      EXPECT_NE(r.out.find("failed check the share"), std::string::npos) << r.out;
      EXPECT_GE(r.status, 10) << r.out;
    }
  }
}

TEST(RealClients, NodeWebdavUnlocks) {
  if (!Installed("node") || !Installed("npm")) GTEST_SKIP() << "node and npm are not installed";
  // The package comes from the npm registry once into the build folder;
  // offline, the test cannot run.
  const std::string cache = std::string(TOLMFS_BUILD_DIR) + "/node-webdav";
  fs::create_directories(cache);
  if (!fs::exists(cache + "/node_modules/webdav/package.json")) {
    ClientRun install = RunClient({"npm", "install", "--prefix", cache, "webdav@5", "--no-audit",
                                   "--no-fund", "--loglevel=error"},
                                  cache, "", {}, std::chrono::seconds(120));
    if (install.status != 0)
      GTEST_SKIP() << "npm could not install webdav (offline?): " << install.err.substr(0, 400);
  }
  fs::copy_file(script("node_unlock.mjs"), cache + "/node_unlock.mjs",
                fs::copy_options::overwrite_existing);
  for (bool configured : {false, true}) {
    SCOPED_TRACE(configured ? "with a configuration file" : "without one");
    Served s(configured);
    ClientRun r = RunClient({"node", "node_unlock.mjs", s.base + "/disk/test/"}, cache);
    EXPECT_NE(r.out.find("locked"), std::string::npos) << r.out << r.err;
    if (configured) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("unlocked"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("unlock failed 400"), std::string::npos) << r.out << r.err;
    }
  }
}

// rclone against /disk/test/ with the owncloud vendor, no configuration
// file of its own.
ClientRun rclone(const Served& s, std::vector<std::string> args, const std::string& cwd) {
  std::vector<std::string> argv = {"rclone", "--config", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  for (const char* flag : {"--webdav-vendor", "owncloud", "--webdav-url"}) argv.push_back(flag);
  argv.push_back(s.base + "/disk/test/");
  // rclone shows times in the local zone.
  return RunClient(argv, cwd, "", {"TZ=UTC"}, std::chrono::seconds(60));
}

int64_t mtimeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? int64_t(st.st_mtime) : -1;
}

void setMtime(const std::string& path, int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(RealClients, RcloneOwncloudKeepsTimesAndCatchesASameSizeChange) {
  if (!Installed("rclone")) GTEST_SKIP() << "rclone is not installed (Debian package rclone)";
  constexpr int64_t kFirst = 1588748889, kSecond = 1620284889;  // 2020 and 2021
  for (bool configured : {false, true}) {
    SCOPED_TRACE(configured ? "with a configuration file" : "without one");
    Served s(configured);
    e2e::TempDir local;
    const std::string src = local.Mkdir("src");
    local.Write("src/a.txt", "first version");
    local.Write("src/sub/b.txt", "another");
    setMtime(src + "/a.txt", kFirst);
    setMtime(src + "/sub/b.txt", kFirst);
    ClientRun copy = rclone(s, {"copy", src, ":webdav:"}, local.path());
    ASSERT_EQ(copy.status, 0) << copy.err;
    EXPECT_EQ(e2e::ReadFile(s.Web("a.txt")), "first version");
    EXPECT_EQ(e2e::ReadFile(s.Web("sub/b.txt")), "another");
    if (!configured) {
      // The upload's own time.
      EXPECT_NE(mtimeOf(s.Web("a.txt")), kFirst);
      continue;
    }
    EXPECT_EQ(mtimeOf(s.Web("a.txt")), kFirst);
    EXPECT_EQ(mtimeOf(s.Web("sub/b.txt")), kFirst);
    ClientRun listed = rclone(s, {"lsl", ":webdav:"}, local.path());
    EXPECT_NE(listed.out.find("13 2020-05-06 07:08:09.000000000 a.txt"), std::string::npos)
        << listed.out << listed.err;

    // Same size, another time: sync must send it.
    local.Write("src/a.txt", "other version");
    setMtime(src + "/a.txt", kSecond);
    ClientRun sync = rclone(s, {"sync", src, ":webdav:"}, local.path());
    ASSERT_EQ(sync.status, 0) << sync.err;
    EXPECT_EQ(e2e::ReadFile(s.Web("a.txt")), "other version");
    EXPECT_EQ(mtimeOf(s.Web("a.txt")), kSecond);
    ClientRun check = rclone(s, {"check", src, ":webdav:"}, local.path());
    EXPECT_EQ(check.status, 0) << check.err;
  }
}

TEST(RealClients, GvfsMountsTheShareRoot) {
  if (!Installed("gio") || !Installed("dbus-run-session") || !fs::exists("/usr/libexec/gvfsd-dav"))
    GTEST_SKIP() << "gvfs is not installed (Debian packages gvfs-backends, libglib2.0-bin, dbus)";
  for (bool configured : {false, true}) {
    SCOPED_TRACE(configured ? "with a configuration file" : "without one");
    Served s(configured);
    const std::string url = "dav://127.0.0.1:" + std::to_string(s.server->port()) + "/disk/";
    // gvfs runs under a D-Bus session of this test's own, ended with it.
    ClientRun r = RunClient({"dbus-run-session", "--", "sh", "-c",
                             "gio mount \"$0\" </dev/null && gio list \"$0\"; s=$?; "
                             "gio mount -u \"$0\" 2>/dev/null; exit $s",
                             url},
                            s.dir.path(), "", {}, std::chrono::seconds(60));
    if (r.err.find("Failed to connect to") != std::string::npos ||
        r.err.find("was not provided by any .service files") != std::string::npos)
      GTEST_SKIP() << "gvfs cannot start under a D-Bus session here: " << r.err.substr(0, 400);
    if (configured) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("test\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("test2\n"), std::string::npos) << r.out;
    } else {
      // gvfs asks for /disk and cannot follow the redirect.
      EXPECT_NE(r.status, 0) << r.out;
      EXPECT_EQ(r.out.find("test2"), std::string::npos) << r.out;
    }
  }
}

// A davfs2 mount, unmounted again however the test ends.
class DavMount {
 public:
  DavMount(const std::string& url, e2e::TempDir& dir) : point_(dir.Mkdir("mnt")) {
    // Anonymous: empty user name and password; no locks (davfs2 locks every
    // file it opens for writing).
    std::string secrets = dir.Write("secrets", url + " \"\" \"\"\n");
    chmod(secrets.c_str(), 0600);
    std::string conf = dir.Write("davfs2.conf", "use_locks 0\nsecrets " + secrets + "\n");
    ClientRun r = RunClient({"mount.davfs", "-o", "conf=" + conf, url, point_}, dir.path(), "", {},
                            std::chrono::seconds(30));
    mounted_ = r.status == 0;
    why_ = r.err;
  }
  ~DavMount() {
    if (mounted_) RunClient({"umount", point_}, "/", "", {}, std::chrono::seconds(30));
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& point() const { return point_; }

 private:
  std::string point_;
  bool mounted_ = false;
  std::string why_;
};

TEST(RealClients, Davfs2DfShowsTheSharesSize) {
  if (!Installed("mount.davfs")) GTEST_SKIP() << "davfs2 is not installed (Debian package davfs2)";
  if (geteuid() != 0) GTEST_SKIP() << "mounting davfs2 needs root here";
  if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse to mount davfs2 with";
  for (bool configured : {false, true}) {
    SCOPED_TRACE(configured ? "with a configuration file" : "without one");
    Served s(configured);
    e2e::TempDir mountDir;
    DavMount mount(s.base + "/disk/test/", mountDir);
    if (!mount.mounted()) GTEST_SKIP() << "davfs2 cannot mount here: " << mount.why();
    ClientRun df = RunClient({"df", "-B1", "--output=size", mount.point()}, "/");
    ASSERT_EQ(df.status, 0) << df.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(df.out, m, std::regex("([0-9]+)\\s*$"))) << df.out;
    const double shown = std::stod(m[1].str());
    // What the share's file system holds and can still take: used plus
    // available stays the same while other programs write.
    struct statvfs st;
    ASSERT_EQ(statvfs(s.Web().c_str(), &st), 0);
    const double size = double(st.f_blocks - st.f_bfree + st.f_bavail) * double(st.f_frsize);
    if (configured) {
      EXPECT_NEAR(shown, size, size * 0.001) << df.out;
    } else {
      EXPECT_GT(std::abs(shown - size), size * 0.01) << "davfs2 knew the size without quota";
    }
  }
}

TEST(RealClients, ChromiumUploadsThroughTheFolderPage) {
  if (!pythonHas("websocket"))
    GTEST_SKIP() << "python3-websocket is not installed (Debian package python3-websocket)";
  if (!Installed("chromium")) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
  Served s(true);
  s.dir.Write("web/notes.txt", "some notes");
  s.dir.Mkdir("web/photos");
  e2e::TempDir local;
  std::string payload;
  for (int i = 0; i < 70000; i++) payload.push_back(char((i * 7919) >> 3));
  const std::string upload = local.Write("upload & co.bin", payload);
  const std::string shot = local.path() + "/page.png";
  ClientRun r = RunClient(
      {kPython, script("browser_upload.py"), s.base + "/disk/test/", s.Web(), upload, shot},
      local.path(), "", {}, std::chrono::seconds(120));
  if (r.status == 77) GTEST_SKIP() << r.err;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadBytes(s.Web("upload & co.bin")), payload);
  // A PNG: its signature.
  EXPECT_EQ(ReadBytes(shot).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace interop
