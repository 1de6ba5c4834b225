// Stopping the server with SIGTERM or SIGINT, and serving while standard
// output is a pipe that nobody reads.
//
// Standard output goes to a pipe of the test's (a FIFO the server's shell
// wrapper opens), so the test decides when lines may leave: read slowly,
// lines wait in the server's batches and its writer's queue, and at the
// stop every one of them must still arrive; not read at all, serving must
// go on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The trace of one GET of a file of the root folder test, line by line.
std::vector<std::string> getTrace(const std::string& name) {
  return {"OpenFile called to /test/" + name, "Requesting Root Path:  /test",
          "[Tolmdir] /test /test/" + name + "/ /" + name + "/",
          "[Tolmdir] OpenFile called to /" + name + "/"};
}

std::string startLines(int port) {
  return "Production mode enabled. Serving files from embedded filesystem.\n"
         "Starting static web server on :" +
         std::to_string(port) + "\n";
}

// A FIFO in the server's folder for its standard output; the test holds
// the read end from the start, and reads it when it is told to.
class OutPipe {
 public:
  explicit OutPipe(const TempDir& dir) : path_(dir.path() + "/out.fifo") {
    if (mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
  }
  ~OutPipe() {
    if (reader_.joinable()) reader_.join();
    close(fd_);
  }
  OutPipe(const OutPipe&) = delete;
  OutPipe& operator=(const OutPipe&) = delete;

  // Runs the server with its standard output into the pipe.
  std::vector<std::string> Wrapper() const {
    return {"/bin/sh", "-c", "exec \"$0\" \"$@\" > " + path_};
  }

  // Reads on a thread of its own until the server's end closes, at most
  // chunk bytes at a time with a pause after each.
  void Read(std::size_t chunk, std::chrono::microseconds pause) {
    reader_ = std::thread([this, chunk, pause] {
      std::vector<char> buf(chunk);
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        poll(&p, 1, 100);
        ssize_t n = read(fd_, buf.data(), buf.size());
        if (n == 0) return;  // the server exited
        if (n > 0) {
          std::lock_guard lock(mu_);
          text_.append(buf.data(), std::size_t(n));
        }
        std::this_thread::sleep_for(pause);
      }
    });
  }

  // Waits until more than n bytes were read, a few seconds at most.
  void AwaitMoreThan(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (text_.size() > n) return;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // Everything read once the server's end closed.
  std::string All() {
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string text_;
};

// The folder of a server: a small file and a large one in root folder test.
struct Files {
  TempDir dir;
  std::string big;
  Files() {
    dir.Write("web/a.txt", "hello\n");
    for (int i = 0; big.size() < (4u << 20); ++i) big += std::to_string(i) + "\n";
    dir.Write("web/big.bin", big);
    dir.Mkdir("mod");
    dir.Mkdir("config");
  }
};

// How often each line occurs.
std::map<std::string, int> tally(const std::vector<std::string>& lines) {
  std::map<std::string, int> n;
  for (const auto& l : lines) ++n[l];
  return n;
}

bool stillRunning(pid_t pid) {
  int st;
  return waitpid(pid, &st, WNOHANG) == 0;
}

// Clients GET a.txt on their keep-alive connections while the trace is read
// slowly; a download is read slowly too. SIGTERM comes with lines still in
// the server: the download completes, every answered request's trace and
// log lines reach the files, and the process exits with 0.
TEST(Stop, AnswersWhatRunsAndWritesEveryLine) {
  Files f;
  OutPipe out(f.dir);
  auto server = Server::Wrapped(f.dir.path(), out.Wrapper());
  out.Read(4096, 2ms);

  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      Conn c(server->port());
      try {
        for (;;) {
          Response r = c.Do(Req("GET", "/disk/test/a.txt"));
          ASSERT_EQ(r.status, 200);
          ASSERT_EQ(r.body, "hello\n");
          ++answered;
          if (r.Get("Connection") == "close") return;
        }
      } catch (const std::runtime_error&) {
        // Closed before it could send another request: not answered.
      }
    });
  }
  for (int i = 0; i < 2000 && answered < 3000; ++i) std::this_thread::sleep_for(5ms);

  auto dl = std::make_unique<Conn>(server->port());
  dl->Send(Req("GET", "/disk/test/big.bin"));
  std::promise<void> begun;
  std::string head, body;
  std::thread slow([&] {
    dl->Stream(&head, [&](std::string_view piece) {
      if (body.empty()) begun.set_value();
      body.append(piece);
      std::this_thread::sleep_for(2ms);
      return body.size() < f.big.size();
    });
  });
  begun.get_future().wait();
  server->Signal(SIGTERM);
  slow.join();
  dl.reset();  // the server's close of it waits for ours
  for (auto& c : clients) c.join();
  const int st = server->WaitExit();
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);

  EXPECT_NE(head.find(" 200 OK\r\n"), std::string::npos) << head;
  EXPECT_TRUE(body == f.big) << "the download was cut at " << body.size();

  std::string text = out.All();
  const std::string start = startLines(server->port());
  ASSERT_EQ(text.substr(0, start.size()), start);
  std::map<std::string, int> trace = tally(Lines(text.substr(start.size())));
  std::map<std::string, int> want;
  for (const auto& l : getTrace("a.txt")) want[l] += answered;
  for (const auto& l : getTrace("big.bin")) want[l] += 1;
  EXPECT_EQ(trace, want) << answered << " answers";
  std::map<std::string, int> log = tally(LogLines(server->Stderr()));
  EXPECT_EQ(log, (std::map<std::string, int>{{"WEBDAV [GET]: /disk/test/a.txt ", answered.load()},
                                             {"WEBDAV [GET]: /disk/test/big.bin ", 1}}));
}

TEST(Stop, AnIdleServerStopsAtOnceAndWritesNothingMore) {
  for (int signo : {SIGTERM, SIGINT}) {
    Files f;
    Server server(f.dir.path());
    EXPECT_EQ(Conn(server.port()).Do(Req("GET", "/meta")).status, 200);
    server.Signal(signo);
    const int st = server.WaitExit();
    ASSERT_TRUE(WIFEXITED(st)) << signo << " " << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(server.Stdout(), startLines(server.port()));
    EXPECT_EQ(server.Stderr(), "");
  }
}

// A download the client does not read holds the stop; a second signal ends
// the process at once, as killed by it.
TEST(Stop, ASecondSignalEndsTheProcessAtOnce) {
  Files f;
  Server server(f.dir.path());
  Conn dl(server.port());
  dl.Send(Req("GET", "/disk/test/big.bin"));
  std::string head;
  dl.Stream(&head, [](std::string_view) { return false; });
  server.Signal(SIGINT);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(stillRunning(server.pid())) << "the stop did not wait for the download";
  server.Signal(SIGTERM);
  const int st = server.WaitExit(5s);
  ASSERT_TRUE(WIFSIGNALED(st)) << st;
  EXPECT_EQ(WTERMSIG(st), SIGTERM);
}

// Standard output is a pipe nobody reads: every request is still answered
// and logged on standard error, the trace lines that found no room are
// dropped whole and counted, and once the pipe is read again the rest of
// the trace comes, every line whole.
TEST(Stop, ServingGoesOnWhileNobodyReadsStandardOutput) {
  Files f;
  OutPipe out(f.dir);
  auto server = Server::Wrapped(f.dir.path(), out.Wrapper());
  constexpr int kGets = 3000;  // far more trace than a pipe holds
  {
    Conn c(server->port());
    for (int i = 0; i < kGets; ++i)
      ASSERT_EQ(c.Do(Req("GET", "/disk/test/a.txt")).status, 200) << i;
  }
  const std::string stalled =
      "log: standard output took no byte for 1s; its lines are dropped until it does";
  std::vector<std::string> log;
  auto noted = [&] { return std::find(log.begin(), log.end(), stalled) != log.end(); };
  for (int i = 0; i < 1000 && !noted(); ++i) {
    std::this_thread::sleep_for(10ms);
    log = LogLines(server->Stderr());
  }
  ASSERT_TRUE(noted()) << "no note of the stalled pipe";

  // Once the pipe was read, it has room for the next request's trace.
  out.Read(65536, 0us);
  out.AwaitMoreThan(startLines(server->port()).size());
  EXPECT_EQ(Conn(server->port()).Do(Req("GET", "/disk/test/a.txt")).status, 200);
  server->Signal(SIGTERM);
  const int st = server->WaitExit();
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);

  std::string text = out.All();
  const std::string start = startLines(server->port());
  ASSERT_EQ(text.substr(0, start.size()), start);
  std::map<std::string, int> trace = tally(Lines(text.substr(start.size())));
  log = LogLines(server->Stderr());
  std::map<std::string, int> logged = tally(log);
  EXPECT_EQ(logged["WEBDAV [GET]: /disk/test/a.txt "], kGets + 1);
  EXPECT_EQ(logged[stalled], 1);
  // The lines dropped, from the note of the pipe's return.
  const std::string resumed = "log: standard output takes lines again; lines dropped: ";
  int dropped = -1;
  for (const auto& l : log)
    if (l.rfind(resumed, 0) == 0) dropped = std::stoi(l.substr(resumed.size()));
  ASSERT_GT(dropped, 0) << "no note of the pipe's return";
  EXPECT_EQ(log.size(), std::size_t(kGets + 3));
  int written = 0;
  const std::vector<std::string> one = getTrace("a.txt");
  for (const auto& [line, n] : trace) {
    EXPECT_NE(std::find(one.begin(), one.end(), line), one.end()) << "not a whole line: " << line;
    written += n;
  }
  EXPECT_EQ(written + dropped, int(one.size()) * (kGets + 1));
}

}  // namespace
}  // namespace e2e
