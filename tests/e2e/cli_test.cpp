// The command line, the start-up lines, the configuration folder and the
// listen errors, as a user running the binary sees them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The text opens with the path the binary was started by, and the tests compare it whole, so each
// tab and space in it counts.
const std::string kUsage = std::string("Usage of ") + TOLMFSD_BINARY +
                           ":\n"
                           "  -c string\n"
                           "    \tPath to the config folder (default \"./config\")\n"
                           "  -dev\n"
                           "    \tEnable development mode\n"
                           "  -p int\n"
                           "    \tPort to serve on (Plain HTTP) (default 9000)\n"
                           "  -s\tServe HTTPS. Default false\n";

const std::string kProd = "Production mode enabled. Serving files from embedded filesystem.\n";
const std::string kDev = "Development mode enabled. Serving files from ./web directory.\n";

// A working folder as the server expects it, with ./config already there
// unless a test wants it missing.
struct ShareDir : TempDir {
  // Both web/ and mod/ are filled because the server stops at start-up when a root folder is
  // missing; MissingRootFolderStopsBeforeListening takes mod/ away again to show that.
  explicit ShareDir(bool withConfig = true) {
    Write("web/index.html", "<p>hi</p>");
    Write("mod/readme.txt", "mod");
    if (withConfig) Mkdir("config");
  }
};

TEST(CommandLine, RefusalsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // "" for help
    int status;
  };
  // A flag that needs a value takes the next word even if it starts with a dash, so "-p -dev"
  // fails on the value "-dev". A boolean takes none, so in "-dev -c" the -c is read as a flag and
  // has no word left. Messages name the flag with one dash however it was typed.
  const Case cases[] = {
      {{"-h"}, "", 0},
      {{"--help"}, "", 0},
      {{"-help=1"}, "", 0},
      {{"-x"}, "flag provided but not defined: -x\n", 2},
      {{"--x=3"}, "flag provided but not defined: -x\n", 2},
      {{"-p"}, "flag needs an argument: -p\n", 2},
      {{"-dev", "-c"}, "flag needs an argument: -c\n", 2},
      {{"-p", "-dev"}, "invalid value \"-dev\" for flag -p: parse error\n", 2},
      {{"-p=abc"}, "invalid value \"abc\" for flag -p: parse error\n", 2},
      {{"-p", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -p: value out of range\n",
       2},
      {{"-dev=maybe"}, "invalid boolean value \"maybe\" for -dev: parse error\n", 2},
      {{"---p"}, "bad flag syntax: ---p\n", 2},
      {{"-=1"}, "bad flag syntax: -=1\n", 2},
  };
  ShareDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunResult r = RunToExit(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status);
    // Help goes to standard error like the refusals and differs in its status 0. Standard output
    // stays empty, so not even the mode line may come before the flags are read.
    EXPECT_EQ(r.err, c.message + kUsage);
    EXPECT_EQ(r.out, "");
  }
}

TEST(CommandLine, PortSpellingsAllListenOnTheSamePort) {
  ShareDir dir;
  int port = FreePort();
  char hex[32];
  // The port in hexadecimal with its prefix, for instance 40000 as 0x9C40. The start-up line below
  // is still expected in decimal.
  snprintf(hex, sizeof hex, "0x%X", port);
  const std::vector<std::vector<std::string>> spellings = {
      {"-p=" + std::to_string(port)},
      {"--p", std::to_string(port)},
      {"--p=" + std::to_string(port)},
      {"-p", hex},
      {"-dev=false", "-p", std::to_string(port)},
  };
  for (const auto& args : spellings) {
    SCOPED_TRACE(args[0]);
    // The object goes out of scope at the end of each pass, before the next spelling needs the
    // same port.
    Server s(dir.path(), args, port);
    EXPECT_EQ(s.Stdout(), kProd + "Starting static web server on :" + std::to_string(port) + "\n");
  }
}

// The default port is the same for every run of a test on this machine
// (the suite runs each end-to-end test with and without memos, and other
// checkouts' runs may be going too): they take turns on it, with a lock on
// a file every run finds.
class DefaultPortTurn {
 public:
  // O_CLOEXEC keeps the descriptor out of programs started while the turn is held. A flock belongs
  // to the open file, so an inherited copy would hold the lock on after the close here.
  DefaultPortTurn()
      : fd_(open("/tmp/tolmfsd-tests-port-9000.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666)) {
    // Blocks until the present holder lets go. When the open failed, fd_ is negative and both the
    // lock and the close are skipped.
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~DefaultPortTurn() {
    // Closing the descriptor gives up the lock. The file itself stays, since runs that found
    // different files under this name would not exclude each other.
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time and end the turn early.
  DefaultPortTurn(const DefaultPortTurn&) = delete;
  DefaultPortTurn& operator=(const DefaultPortTurn&) = delete;

 private:
  int fd_;
};

TEST(CommandLine, ABooleanStopsTheReadingAtTheNextWord) {
  // "-dev false" switches development mode on and "false" ends the reading,
  // so the port stays 9000.
  ShareDir dir;
  // Declared before the server so that it is destroyed after it: the turn lasts until the Server
  // object is gone.
  DefaultPortTurn turn;
  Server s(dir.path(), {"-dev", "false", "-p", "1"}, 9000);
  EXPECT_EQ(s.Stdout(), kDev + "Starting static web server on :9000\n");
}

TEST(Startup, ConfigFolderIsCreatedWhenMissing) {
  struct Case {
    std::vector<std::string> args;
    std::string folder;  // relative to the working folder
  };
  // An empty -c counts as no -c at all, and a given name is printed as written, without "./" in
  // front.
  const Case cases[] = {{{}, "./config"}, {{"-c="}, "./config"}, {{"-c", "settings"}, "settings"}};
  for (const auto& c : cases) {
    ShareDir dir(false);
    std::vector<std::string> args = c.args;
    Server s(dir.path(), args);
    EXPECT_EQ(s.Stdout(), kProd + "Config folder does not exist. Creating folder at " + c.folder +
                              "\nStarting static web server on :" + std::to_string(s.port()) +
                              "\n");
    EXPECT_TRUE(fs::is_directory(dir.path() + "/" + c.folder));
  }
}

TEST(Startup, ConfigPathThatIsAFileIsLeftAlone) {
  ShareDir dir(false);
  dir.Write("conf.txt", "x");
  Server s(dir.path(), {"-c", "conf.txt"});
  EXPECT_EQ(s.Stdout(),
            kProd + "Starting static web server on :" + std::to_string(s.port()) + "\n");
  // The path exists, so no folder is announced or made, and its being a file is no error at this
  // point.
  EXPECT_EQ(s.Stderr(), "");
}

TEST(Startup, ConfigFolderWithMissingParentFails) {
  ShareDir dir(false);
  // The folder is made one level deep, so a missing parent is an error. Port 0 would let the
  // system pick a free port if the start ever got as far as listening.
  RunResult r = RunToExit(dir.path(), {"-c", "nope/config", "-p", "0"});
  EXPECT_EQ(r.status, 1);
  // The announcement is printed before the folder is made, which is why it is there although the
  // making fails.
  EXPECT_EQ(r.out, kProd + "Config folder does not exist. Creating folder at nope/config\n");
  EXPECT_EQ(r.err, "Error creating config folder: mkdir nope/config: no such file or directory\n");
}

TEST(Startup, MissingRootFolderStopsBeforeListening) {
  ShareDir dir;
  fs::remove_all(dir.path() + "/mod");
  RunResult r = RunToExit(dir.path(), {"-p", "0"});
  EXPECT_EQ(r.status, 2);
  // The server names the resolved path, so the expected one is made canonical too; the temporary
  // folder may be reached through a symbolic link.
  EXPECT_EQ(r.err,
            "stat " + fs::canonical(dir.path()).string() + "/mod: no such file or directory\n");
  EXPECT_EQ(r.out.find("Starting"), std::string::npos) << r.out;
}

TEST(Startup, ListenErrors) {
  ShareDir dir;
  struct Case {
    std::string port, error;
  };
  // Both values are readable integers and pass the flag parser, unlike "abc" in the refusals
  // above. They fall outside 0 to 65535 and fail at the listen step, with status 1 instead of 2
  // and no usage text.
  const Case cases[] = {
      {"70000", "Error starting server: listen tcp: address 70000: invalid port\n"},
      {"-1", "Error starting server: listen tcp: address -1: invalid port\n"},
  };
  for (const auto& c : cases) {
    RunResult r = RunToExit(dir.path(), {"-p=" + c.port});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error);
    // The start-up line comes before the attempt to listen, so it is printed even when that fails.
    EXPECT_EQ(r.out, kProd + "Starting static web server on :" + c.port + "\n");
  }
  // A second instance on a port already taken.
  Server first(dir.path());
  // The first server is still in scope here and holds its port while the second one tries it.
  RunResult r = RunToExit(dir.path(), {"-p", std::to_string(first.port())});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error starting server: listen tcp :" + std::to_string(first.port()) +
                       ": bind: address already in use\n");
}

TEST(Startup, ServesIPv4AndIPv6OnOnePort) {
  ShareDir dir;
  Server s(dir.path());
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(uint16_t(s.port()));
  a.sin6_addr = in6addr_loopback;
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const char req[] = "GET /meta HTTP/1.0\r\n\r\n";
  // The length leaves out the string's closing NUL. An HTTP/1.0 request without keep-alive has the
  // server close after its answer, which ends the MSG_WAITALL read below when fewer than 512 bytes
  // come.
  ASSERT_EQ(send(fd, req, sizeof req - 1, 0), ssize_t(sizeof req - 1));
  char buf[512];
  ssize_t n = recv(fd, buf, sizeof buf, MSG_WAITALL);
  close(fd);
  ASSERT_GT(n, 0);
  std::string answer(buf, size_t(n));
  // In "HTTP/1.1 200 OK" the first seven characters are "HTTP/1." and the seven from index 8 are "
  // 200 OK"; the minor version at index 7 is left open.
  EXPECT_EQ(answer.substr(0, 7), "HTTP/1.");
  EXPECT_EQ(answer.substr(8, 7), " 200 OK");
}

}  // namespace
}  // namespace e2e
