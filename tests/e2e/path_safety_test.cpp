// Hostile paths over the real binary: no encoding of "..", no odd byte and
// no Destination reaches a file outside the root folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Searched for in answers and compared with files afterwards, so it must not occur in other test
// content.
const std::string kSecret = "the secret outside every root folder";

// The names directly in the server's folder: nothing may appear there.
std::set<std::string> TopNames(const std::string& dir) {
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

TEST(PathSafety, HostileTargetsStayInsideTheShare) {
  TempDir dir;
  dir.Write("secret.txt", kSecret);
  dir.Write("web/a.txt", "a");
  dir.Mkdir("mod");
  dir.Mkdir("config");
  Server server(dir.path());
  // Taken once the server answers, so that names made during its start belong to the baseline.
  const std::set<std::string> before = TopNames(dir.path());
  const std::string longPath = "/disk/test/" + std::string(200000, 'a');
  // Dot segments written plainly, percent-encoded once and twice (%252e becomes %2e, then a dot),
  // with backslashes, after a NUL byte and as overlong UTF-8, and lastly one name far longer than
  // a file system accepts.
  const std::string targets[] = {
      "/disk/test/../../secret.txt",
      "/disk/test/%2e%2e/%2e%2e/secret.txt",
      "/disk/test/%2E%2E%2F%2E%2E%2Fsecret.txt",
      "/disk/test/%252e%252e/%252e%252e/secret.txt",
      "/disk/test/..%5c..%5csecret.txt",
      "/disk/test/..\\..\\secret.txt",
      "/disk/test/a%00/../../secret.txt",
      "/disk/test/%c0%ae%c0%ae/%c0%ae%c0%ae/secret.txt",
      "/disk/../secret.txt",
      "/disk/test2/../../secret.txt",
      longPath,
  };
  for (const std::string& t : targets) {
    SCOPED_TRACE(t.substr(0, 80));
    for (std::string method : {"GET", "PROPFIND", "PUT", "DELETE", "MKCOL"}) {
      // A new connection per request, so that one the server closes after a bad target cannot
      // disturb the next.
      Conn c(server.port());
      Response r;
      try {
        r = c.Do(
            Req(method, t, method == "PROPFIND" ? "Depth: 1\r\n" : "", method == "PUT" ? "x" : ""));
      } catch (const std::exception& e) {
        // Recorded rather than thrown on, so the remaining targets still run.
        ADD_FAILURE() << method << ": " << e.what();
      }
      EXPECT_EQ(r.body.find(kSecret), std::string::npos) << method << " " << r.status;
    }
  }
  // Destinations of the same kinds (a header line stays below 64 KiB).
  for (std::string t : targets) {
    // t is a copy, so the shared table keeps its full-length path.
    if (t == longPath) t.resize(60000);
    SCOPED_TRACE(t.substr(0, 80));
    for (std::string method : {"COPY", "MOVE"}) {
      // The target is tried both as the place written to and as the source read from.
      for (const std::string& req :
           {Req(method, "/disk/test/a.txt", "Destination: " + t + "\r\nOverwrite: T\r\n"),
            Req(method, t, "Destination: /disk/test/got.txt\r\n")}) {
        Conn c(server.port());
        try {
          Response r = c.Do(req);
          EXPECT_NE(r.status, 0);
        } catch (const std::exception& e) {
          ADD_FAILURE() << req.substr(0, 120) << ": " << e.what();
        }
      }
    }
  }
  // PUT, DELETE and MOVE could have changed or removed the file without its text showing in an
  // answer, so the disk is checked too.
  std::ifstream in(dir.path() + "/secret.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kSecret);
  EXPECT_EQ(TopNames(dir.path()), before);
  // Whether got.txt exists is left open; if it does, it must not hold the secret.
  if (fs::exists(dir.path() + "/web/got.txt")) {
    std::ifstream got(dir.path() + "/web/got.txt");
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(got), {}), kSecret);
  }
}

TEST(PathSafety, ALinkOutOfARootFolderIsFollowed) {
  TempDir dir;
  dir.Write("outside/shared.txt", "shared");
  dir.Mkdir("web");
  dir.Mkdir("mod");
  // The link's target lies beside web, outside both root folders, and is absolute, so it does not
  // depend on where the link sits.
  fs::create_directory_symlink(dir.path() + "/outside", dir.path() + "/web/link");
  Server server(dir.path());
  Conn c(server.port());
  // Links are followed like any other path: the owner of the folder chose it.
  EXPECT_EQ(c.Do(Req("GET", "/disk/test/link/shared.txt")).body, "shared");
}

}  // namespace
}  // namespace e2e
