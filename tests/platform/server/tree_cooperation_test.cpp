// The tree copy inside a request: a large file's content is copied on the
// offload pool in bounded pieces while the loop serves others, and small
// copies done in place give the loop turns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "mod/tolmfs/tolmfile/tree.h"
#include "platform/base/cooperate.h"
#include "raw_client.h"
#include "test_server.h"

namespace servertest {
namespace {

using namespace std::chrono_literals;

// Bounds both sides of the last test's wait: the copy's hold inside its first write, and the
// test's wait for that write to begin. A failure on either side then ends the test instead of
// hanging it.
constexpr auto kGiveUp = 10s;
// Larger than several offloaded pieces of content, with a tail.
constexpr std::size_t kBig = 9 * 1024 * 1024 + 17;

// The 7 * i term alone would repeat every 26 bytes. Adding i / 4093 shifts the letters by one
// after each 4093 bytes, which makes a piece copied to the wrong offset far more likely to show in
// a comparison.
std::string pattern(std::size_t n) {
  std::string s(n, 0);
  for (std::size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 4093) % 26);
  return s;
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lstat does not follow links, so a dangling link left behind counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/tree_coop_XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempDir() { tolmfile::RemoveTree(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A scheduler that counts: Offload runs the call on a thread of its own.
class CountingScheduler : public platform::Scheduler {
 public:
  void Yield() override { ++yields; }
  void Offload(const std::function<void()>& fn) override {
    ++offloads;
    // Another thread lets the write hooks tell by thread id where content was written. The join
    // keeps Offload synchronous: what fn refers to on the caller's stack stays alive until fn has
    // ended.
    std::thread(fn).join();
  }
  int yields = 0;
  int offloads = 0;
};

// The destructor installs null, not the scheduler that was there before, so two of these must not
// be nested.
struct Installed {
  explicit Installed(platform::Scheduler* s) { platform::SetCurrentScheduler(s); }
  ~Installed() { platform::SetCurrentScheduler(nullptr); }
};

// Three files, each with one slow write on the test's own thread, have to give at least three
// turns. The count is a lower bound because extra turns do no harm.
TEST(TreeCooperation, SmallFilesCopiedInPlaceGiveTheLoopTurns) {
  TempDir tmp;
  const std::string src = tmp.path() + "/src";
  ::mkdir(src.c_str(), 0755);
  for (const char* name : {"a", "b", "c"})
    writeFile(src + "/" + name, std::string("content ") + name);
  const auto self = std::this_thread::get_id();
  std::atomic<int> offThread{0};
  tolmfile::SysOps ops = tolmfile::RealSysOps();
  ops.write = [&](int fd, const void* buf, std::size_t n) -> ssize_t {
    if (std::this_thread::get_id() != self) ++offThread;
    std::this_thread::sleep_for(2 * platform::kPaceInterval);  // the work a turn is due after
    return ::write(fd, buf, n);
  };
  CountingScheduler sched;
  platform::Error err;
  {
    // The inner block takes the scheduler out before the checks and before TempDir removes its
    // tree, so the counts cover the copy alone.
    Installed running(&sched);
    err = tolmfile::CopyTree(src, tmp.path() + "/dst", ops);
  }
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_GE(sched.yields, 3) << "a turn after each file's slow write";
  EXPECT_EQ(offThread, 0);
  for (const char* name : {"a", "b", "c"})
    EXPECT_EQ(readFile(tmp.path() + "/dst/" + name), std::string("content ") + name);
}

TEST(TreeCooperation, ALargeFilesContentIsCopiedOffTheLoopInPieces) {
  TempDir tmp;
  const std::string src = tmp.path() + "/big";
  const std::string big = pattern(kBig);
  writeFile(src, big);
  ::chmod(src.c_str(), 0640);
  const auto self = std::this_thread::get_id();
  std::atomic<int> onThread{0};
  tolmfile::SysOps ops = tolmfile::RealSysOps();
  ops.write = [&](int fd, const void* buf, std::size_t n) -> ssize_t {
    // Counts writes made on the calling thread; one is enough to fail the test.
    if (std::this_thread::get_id() == self) ++onThread;
    return ::write(fd, buf, n);
  };
  CountingScheduler sched;
  platform::Error err;
  {
    Installed running(&sched);
    err = tolmfile::CopyTree(src, tmp.path() + "/copy", ops);
  }
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(onThread, 0) << "content written on the request's own thread";
  EXPECT_GE(sched.offloads, 2) << "the content went in one call, however large";
  EXPECT_EQ(readFile(tmp.path() + "/copy"), big);
  struct stat st;
  ASSERT_EQ(::stat((tmp.path() + "/copy").c_str(), &st), 0);
  // The mask drops the file type bits. The copy must carry the 0640 that chmod gave the source,
  // whatever mode new files get by default.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A copy that fails midway must leave no partial target and must not touch its source.
TEST(TreeCooperation, AWriteFailingInALaterPieceRemovesTheCopy) {
  TempDir tmp;
  const std::string src = tmp.path() + "/big";
  const std::string dst = tmp.path() + "/copy";
  const std::string big = pattern(kBig);
  writeFile(src, big);
  // Past the first piece of content; without a scheduler, all in place.
  tolmfile::SysOps ops = tolmfile::RealSysOps();
  // Calls 1 to 200 find left at 200 down to 1 and write; call 201 finds 0 and fails. The failure
  // is reached only if the copy needs more than 200 writes, which for 9437201 bytes means writes
  // averaging under about 47 KB.
  ops.write = [left = 200](int fd, const void* buf, std::size_t n) mutable -> ssize_t {
    if (left-- <= 0) {
      // The hook stands in for write(2), so it reports failure the same way: errno set and -1
      // returned.
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, buf, n);
  };
  ASSERT_EQ(platform::CurrentScheduler(), nullptr);
  platform::Error err = tolmfile::CopyTree(src, dst, ops);
  EXPECT_EQ(err.Errno(), ENOSPC);
  EXPECT_EQ(err.Text(), "write " + dst + ": no space left on device");
  EXPECT_FALSE(exists(dst));
  EXPECT_EQ(readFile(src), big);
}

// The server's part: the offloaded copy of a request frees its loop.
struct CopyStep {
  // A promise can be set once, which is why handleCopy signals on the first write alone and the
  // test makes a fresh CopyStep.
  std::promise<void> entered;
  std::atomic<bool> release{false};
  std::atomic<bool> done{false};
  std::atomic<bool> wroteOnLoop{false};
  std::atomic<std::thread::id> copyThread{};
  std::atomic<std::thread::id> quickThread{};
  std::string src, dst;
};

// handleCopy is a plain function and captures nothing, so the test hands it its state here, before
// sending the first request.
std::shared_ptr<CopyStep> copyStep;

// Runs on a loop's thread. /quick answers at once; any other path copies src to dst and answers
// with "copied" or the error's text, so a failed copy shows its cause in the body check.
void handleCopy(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<CopyStep> s = copyStep;
  const auto loop = std::this_thread::get_id();
  if (r.path == "/quick") {
    s->quickThread = loop;
    w.Write("quick");
    return;
  }
  s->copyThread = loop;
  tolmfile::SysOps ops = tolmfile::RealSysOps();
  bool first = true;
  // The hook holds first, loop and s by reference, so it is valid only until this handler returns;
  // CopyTree has to be finished with ops by then.
  ops.write = [&](int fd, const void* buf, std::size_t n) -> ssize_t {
    if (std::this_thread::get_id() == loop) s->wroteOnLoop = true;
    if (first) {
      // The copy holds here until the test has been served meanwhile.
      first = false;
      s->entered.set_value();
      auto giveUp = std::chrono::steady_clock::now() + kGiveUp;
      while (!s->release && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(1ms);
    }
    return ::write(fd, buf, n);
  };
  platform::Error err = tolmfile::CopyTree(s->src, s->dst, ops);
  s->done = true;
  w.Write(err ? err.Text() : std::string("copied"));
}

TEST(TreeCooperation, AnOffloadedCopyInARequestLeavesTheLoopToOthers) {
  static int port = StartServer(handleCopy, 1);
  TempDir tmp;
  copyStep = std::make_shared<CopyStep>();
  CopyStep& s = *copyStep;
  s.src = tmp.path() + "/big";
  s.dst = tmp.path() + "/copy";
  const std::string big = pattern(kBig);
  writeFile(s.src, big);

  RawConn slow(port);
  slow.Send("COPY /copy HTTP/1.1\r\nHost: t\r\n\r\n");
  // Once this is ready the copy is inside its first write, so the /quick request is sure to arrive
  // in the middle of it.
  ASSERT_EQ(s.entered.get_future().wait_for(kGiveUp), std::future_status::ready);
  EXPECT_EQ(RoundTrip(port, "GET /quick HTTP/1.1\r\nHost: t\r\n\r\n").body, "quick");
  EXPECT_FALSE(s.done) << "answered only once the copy had ended";
  // Equal ids show that one thread took both requests, so the quick answer came from the copying
  // request's loop while that copy was held.
  EXPECT_EQ(s.quickThread.load(), s.copyThread.load()) << "served by another loop";
  // Must come before reading the slow answer, or the copy would hold until kGiveUp runs out.
  s.release = true;
  EXPECT_EQ(slow.Read().body, "copied");
  EXPECT_FALSE(s.wroteOnLoop);
  EXPECT_EQ(readFile(s.dst), big);
}

}  // namespace
}  // namespace servertest
