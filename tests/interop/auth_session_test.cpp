// Real clients with credentials against a server with users: cadaver
// signing in from a .netrc, curl with -u. alice writes the private share,
// bob only reads it, and anyone reads the open one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "tests/e2e/harness.h"
#include "tests/interop/clients.h"

namespace interop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAlicePw = "Alice-Pw-1";
constexpr const char* kBobPw = "Bob-Pw-2";

// Googletest builds a new fixture for each test, so both tests get their own folder, server and
// users, and files one leaves in a share cannot change what the other sees.
class AuthSession : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"cadaver", "curl", "htpasswd"})
      ASSERT_TRUE(Installed(p)) << p << " is not installed; run scripts/install-deps";
    dir_.Mkdir("private");
    dir_.Mkdir("open");
    // Both records end in a newline, which Line keeps, so joining them gives one user per line.
    dir_.Write("config/htpasswd", Line("alice", kAlicePw) + Line("bob", kBobPw));
    // The user file is named without its folder although it was written to config/, beside this
    // configuration. Only alice is in a write list. bob can read the private share, and the open
    // one needs no user for reading.
    dir_.Write("config/tolmfsd.toml", R"(listen = ["127.0.0.1"]
trace = false
[auth]
users_file = "htpasswd"
[[share]]
name = "private"
path = "private"
read = ["alice", "bob"]
write = ["alice"]
[[share]]
name = "open"
path = "open"
public = true
write = ["alice"]
)");
    // Started last, once the folders, users and configuration it is to serve are in place.
    server_ = std::make_unique<e2e::Server>(dir_.path());
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }

  void TearDown() override {
    // Runs after each test, so a password printed in plain text on either stream fails the test
    // during which it was logged.
    const std::string log = server_->Stdout() + server_->Stderr();
    for (const char* pw : {kAlicePw, kBobPw})
      EXPECT_EQ(log.find(pw), std::string::npos) << pw << " in\n" << log;
  }

  static std::string Line(const char* name, const char* pw) {
    // -n prints the record instead of changing a file, -b takes the password from the arguments,
    // and -B with -C 4 makes a bcrypt hash at the lowest cost, which keeps it quick.
    ClientRun r = RunClient({"htpasswd", "-nbB", "-C", "4", name, pw}, "/");
    // Keeps the first line with its newline and drops what follows. Without a newline, npos + 1
    // wraps to 0 and the result is empty.
    return r.out.substr(0, r.out.find('\n') + 1);
  }

  // A home folder whose .netrc signs cadaver in as name.
  std::vector<std::string> HomeOf(const char* name, const char* pw) {
    auto home = std::make_unique<e2e::TempDir>();
    std::string netrc = home->Write(
        ".netrc", std::string("machine 127.0.0.1\nlogin ") + name + "\npassword " + pw + "\n");
    // The file holds a password in plain text, so only its owner may read it.
    chmod(netrc.c_str(), 0600);
    // The caller gets only the path as text, so the fixture owns the folder and keeps it until the
    // test is over, after cadaver has read it.
    homes_.push_back(std::move(home));
    return {"HOME=" + homes_.back()->path()};
  }

  std::string Private(std::string_view rel) const {
    return dir_.path() + "/private/" + std::string(rel);
  }

  e2e::TempDir dir_, local_;
  std::vector<std::unique_ptr<e2e::TempDir>> homes_;
  std::unique_ptr<e2e::Server> server_;
  std::string base_;
};

TEST_F(AuthSession, CadaverSignsInFromNetrc) {
  // 100003 bytes with a distinct ending, so a transfer that is cut short or loses its tail does
  // not compare equal.
  const std::string up = local_.Write("data.bin", std::string(100000, 'x') + "end");
  const std::string back = local_.path() + "/back.bin";
  const std::vector<std::string> alice = HomeOf("alice", kAlicePw);
  // One session creates a folder, uploads, downloads and locks, so every step has to work with the
  // same sign-in. The later commands use names relative to work, which cd enters.
  std::string out = Cadaver(base_ + "/disk/private/",
                            "mkcol work\ncd work\nput " + up + " data.bin\nget data.bin " + back +
                                "\nlock data.bin\nunlock data.bin\nls\n",
                            alice);
  // cadaver reports a refused command in its output and goes on, so this one search covers the
  // whole script.
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Authentication required"), std::string::npos) << out;
  EXPECT_NE(out.find("Unlocking `data.bin': succeeded."), std::string::npos) << out;
  EXPECT_TRUE(ReadBytes(Private("work/data.bin")) == ReadBytes(up));
  EXPECT_TRUE(ReadBytes(back) == ReadBytes(up));

  // bob reads, and his writes are refused.
  out = Cadaver(base_ + "/disk/private/work/",
                "get data.bin " + local_.path() + "/bob.bin\nput " + up + " bob.bin\n",
                HomeOf("bob", kBobPw));
  EXPECT_NE(out.find("Downloading `/disk/private/work/data.bin' to"), std::string::npos) << out;
  // The dots are cadaver's progress marks, whose number varies, so the pattern accepts any count
  // of them. The line after must give 403: bob is known but may not write.
  EXPECT_TRUE(std::regex_search(
      out, std::regex("`/disk/private/work/bob.bin': \\[\\.* failed:\n403 Forbidden")))
      << out;
  EXPECT_TRUE(ReadBytes(local_.path() + "/bob.bin") == ReadBytes(up));
  EXPECT_FALSE(fs::exists(Private("work/bob.bin")));

  std::string log = server_->Stderr();
  // The server must log the upload under the name cadaver signed in with. The space before the
  // newline is part of the expected text.
  EXPECT_NE(log.find("WEBDAV [PUT]: /disk/private/work/data.bin, USER: alice \n"),
            std::string::npos)
      << log;
}

TEST_F(AuthSession, CurlWithUser) {
  const std::string up = local_.Write("a.txt", "from curl");
  const std::string file = base_ + "/disk/private/a.txt";
  const std::string alice = std::string("alice:") + kAlicePw, bob = std::string("bob:") + kBobPw;

  CurlReply put = Curl({"-u", alice, "-T", up, file});
  EXPECT_EQ(put.status, 201) << put.error;
  EXPECT_EQ(ReadBytes(Private("a.txt")), "from curl");
  CurlReply get = Curl({"-u", bob, file});
  EXPECT_EQ(get.status, 200) << get.error;
  EXPECT_EQ(get.body, "from curl");

  // No credentials, a wrong password and an unknown name must all get the same status and
  // challenge, so the answer does not tell whether a user exists.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {file}, {"-u", "alice:wrong", file}, {"-u", "nobody:x", file}}) {
    CurlReply refused = Curl(args);
    EXPECT_EQ(refused.status, 401) << args.front();
    EXPECT_EQ(refused.Header("WWW-Authenticate"), "Basic realm=\"tolmfsd\", charset=\"UTF-8\"");
  }
  // 403 and not 401, since bob's credentials are right and signing in again would not help.
  CurlReply bobPut = Curl({"-u", bob, "-T", up, base_ + "/disk/private/b.txt"});
  EXPECT_EQ(bobPut.status, 403);
  EXPECT_FALSE(fs::exists(Private("b.txt")));

  // The open share: anyone reads, alice writes, and curl's --anyauth finds
  // the Basic challenge by itself.
  CurlReply anyone = Curl({"-T", up, base_ + "/disk/open/a.txt"});
  // Public covers reading only: a write without credentials is asked to sign in.
  EXPECT_EQ(anyone.status, 401);
  // curl first learns from a 401 which schemes are offered, then repeats the request with
  // credentials. The status checked is that of the last answer, 201 for the new file.
  CurlReply any = Curl({"--anyauth", "-u", alice, "-T", up, base_ + "/disk/open/a.txt"});
  EXPECT_EQ(any.status, 201) << any.error;
  CurlReply read = Curl({base_ + "/disk/open/a.txt"});
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, "from curl");

  CurlReply list = Curl({"-u", bob, "-X", "PROPFIND", "-H", "Depth: 1", base_ + "/disk/"});
  EXPECT_EQ(list.status, 207);
  EXPECT_NE(list.body.find("<D:href>/disk/private/</D:href>"), std::string::npos) << list.body;
  // Comes last because the reads and refusals above need a.txt to be there.
  CurlReply del = Curl({"-u", alice, "-X", "DELETE", file});
  EXPECT_EQ(del.status, 204);
  EXPECT_FALSE(fs::exists(Private("a.txt")));
}

}  // namespace
}  // namespace interop
