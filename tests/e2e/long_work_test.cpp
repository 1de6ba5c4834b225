// Long work over the real binary: deep and wide trees listed, copied, moved
// and removed, and a large file sent, while other clients of the same event
// loop are still served.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Open descriptors of a process.
int OpenFds(pid_t pid) {
  int n = 0;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)e;
    n++;
  }
  return n;
}

TEST(LongWork, CopyDepthIsBounded) {
  TempDir dir;
  // 999 levels below the top is the deepest a copy reaches (here the
  // leaf); one more fails.
  std::string deep = "web/top";
  dir.Mkdir(deep);
  for (int i = 0; i < 998; i++) {
    deep += "/d";
    ASSERT_EQ(mkdir((dir.path() + "/" + deep).c_str(), 0755), 0) << i;
  }
  dir.Write(deep + "/leaf.txt", "leaf");
  dir.Mkdir("mod");
  Server server(dir.path());
  Conn c(server.port());
  int fdsBefore = OpenFds(server.pid());
  EXPECT_EQ(c.Do(Req("COPY", "/disk/test/top", "Destination: /disk/test2/top\r\n")).status, 201);
  std::string copied = dir.path() + "/mod/top";
  for (int i = 0; i < 998; i++) copied += "/d";
  EXPECT_TRUE(fs::exists(copied + "/leaf.txt"));
  // No level's source stays open beyond its listing (a thousand would).
  EXPECT_LE(OpenFds(server.pid()), fdsBefore + 50);

  dir.Write(deep + "/e/one-more.txt", "1000 levels below");
  Response tooDeep = c.Do(Req("COPY", "/disk/test/top", "Destination: /disk/test2/again\r\n"));
  EXPECT_EQ(tooDeep.status, 500);
  std::vector<std::string> log = LogLines(server.WaitStderrLines(2));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "WEBDAV [COPY]: /disk/test/top, ERROR: webdav: recursion too deep");
}

// Runs the server on one core, so that it has one event loop for every
// connection.
std::unique_ptr<Server> OnOneCore(const std::string& dir) {
  cpu_set_t saved, one;
  sched_getaffinity(0, sizeof saved, &saved);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  sched_setaffinity(0, sizeof one, &one);
  auto server = std::make_unique<Server>(dir);
  sched_setaffinity(0, sizeof saved, &saved);
  return server;
}

// Sends the request and reads its answer as fast as it comes, keeping none
// of it; returns the status once the body has ended (-1 if it never did).
int Streamed(Conn& c, const std::string& request) {
  c.Send(request);
  std::string head, tail;
  int64_t length = -1, got = 0;
  bool ended = false;
  c.Stream(&head, [&](std::string_view piece) {
    if (length < 0 && head.find("Content-Length: ") != std::string::npos)
      length = std::stoll(head.substr(head.find("Content-Length: ") + 16));
    if (length >= 0) {
      got += int64_t(piece.size());
      ended = got >= length;
    } else {
      // A chunked body ends with its last, empty chunk.
      tail.append(piece);
      if (tail.size() > 16) tail.erase(0, tail.size() - 16);
      ended = tail.ends_with("\r\n0\r\n\r\n");
    }
    return !ended;
  });
  return ended && head.size() > 12 ? std::stoi(head.substr(9, 3)) : -1;
}

// While one request works (long_work sends it on a connection of its own
// and returns its status), GETs on another connection of the same loop are
// answered before it ends. Returns how many were.
int GetsDuring(int port, const std::function<int(Conn&)>& long_work, int* status) {
  std::atomic<bool> done = false;
  std::thread worker([&] {
    Conn c(port);
    c.SetTimeout(std::chrono::minutes(3));
    *status = long_work(c);
    done = true;
  });
  Conn reader(port);
  int answered = 0;
  long worstMicros = 0;
  while (!done) {
    auto start = std::chrono::steady_clock::now();
    Response r = reader.Do(Req("GET", "/disk/test/small.txt"));
    long took = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
    EXPECT_EQ(r.body, "small");
    if (!done) {
      answered++;
      worstMicros = std::max(worstMicros, took);
    }
  }
  worker.join();
  // For the record, not a verdict: machines differ in speed.
  std::printf("%d GETs answered meanwhile, the slowest in %ld us\n", answered, worstMicros);
  return answered;
}

int GetsDuring(int port, const std::string& request, int* status) {
  return GetsDuring(
      port, [&](Conn& c) { return c.Do(request).status; }, status);
}

TEST(LongWork, TreeWorkLetsTheLoopServeOthers) {
  TempDir dir;
  dir.Write("web/small.txt", "small");
  // A root folder on another file system, so that a move between root
  // folders copies.
  std::string shm = "/dev/shm/" + fs::path(dir.path()).filename().string();
  fs::create_directories(shm);
  fs::create_directory_symlink(shm, dir.path() + "/mod");
  constexpr int kFolders = 100, kFiles = 1000;  // 100,000 files
  for (int d = 0; d < kFolders; d++) {
    std::string folder = dir.path() + "/web/tree/f" + std::to_string(d);
    fs::create_directories(folder);
    for (int f = 0; f < kFiles; f++) {
      int fd = open((folder + "/" + std::to_string(f)).c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      close(fd);
    }
  }
  {
    // A sparse file: its bytes cost no disk, and sendfile moves them as
    // fast as the reader takes them.
    int fd = open((dir.path() + "/web/big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(1) << 30), 0);
    close(fd);
  }
  auto server = OnOneCore(dir.path());
  int status = 0;
  // Long answers to a reader that takes them as fast as they come, so that
  // no write of theirs ever waits.
  EXPECT_GT(GetsDuring(
                server->port(),
                [](Conn& c) {
                  return Streamed(c, Req("PROPFIND", "/disk/test/tree", "Depth: infinity\r\n"));
                },
                &status),
            2);
  EXPECT_EQ(status, 207);
  EXPECT_GT(GetsDuring(
                server->port(),
                [](Conn& c) { return Streamed(c, Req("GET", "/disk/test/big.bin")); }, &status),
            2);
  EXPECT_EQ(status, 200);
  EXPECT_GT(GetsDuring(server->port(),
                       Req("COPY", "/disk/test/tree", "Destination: /disk/test/copy\r\n"), &status),
            2);
  EXPECT_EQ(status, 201);
  EXPECT_GT(
      GetsDuring(server->port(),
                 Req("MOVE", "/disk/test/copy", "Destination: /disk/test2/moved\r\n"), &status),
      2);
  EXPECT_EQ(status, 201);
  EXPECT_TRUE(fs::exists(shm + "/moved/f99/999"));
  EXPECT_FALSE(fs::exists(dir.path() + "/web/copy"));
  EXPECT_GT(GetsDuring(server->port(), Req("DELETE", "/disk/test/tree"), &status), 2);
  EXPECT_EQ(status, 204);
  EXPECT_FALSE(fs::exists(dir.path() + "/web/tree"));
  server.reset();
  fs::remove_all(shm);
}

}  // namespace
}  // namespace e2e
