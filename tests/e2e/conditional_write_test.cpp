// Conditional writes over the real binary: If-Match, If-None-Match and
// If-Unmodified-Since on the writing methods, and partial PUTs refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cinttypes>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Sends writing requests to a live server and then reads its folder directly, because a refusal
// counts only if the bytes on disk stayed as they were. Every test gets its own folder and server,
// so no locks or files carry over between tests. The server is declared after the folder and is
// therefore destroyed first, while the files it serves still exist.
class ConditionalWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("web/kept.txt", "kept");
    dir_.Write("web/other.txt", "other");
    dir_.Mkdir("mod");
    // Started last, once the folders it serves are in place.
    server_ = std::make_unique<Server>(dir_.path());
  }
  std::string Web(std::string_view rel) const { return dir_.path() + "/web/" + std::string(rel); }
  TempDir dir_;
  std::unique_ptr<Server> server_;
};

TEST_F(ConditionalWrites, PreconditionsDecideBeforeAnythingChanges) {
  // Taken before any request, so it stays the current tag only while kept.txt is unchanged.
  const std::string tag = ETagOf(Web("kept.txt"));
  const std::string stale = "\"1234\"";
  struct Case {
    std::string name, method, target, headers;
    int status;
  };
  // Order matters. The last case alone changes kept.txt; placed earlier, it would outdate the tag
  // and break the "kept" checks after it. The log checks below also count on the positions of the
  // first and twelfth cases. If-Match compares strongly, so W/ before the right tag does not
  // match, and "If-Match: *" needs an existing file, so a missing one gives 412.
  const Case cases[] = {
      {"only new, exists", "PUT", "/disk/test/kept.txt", "If-None-Match: *\r\n", 412},
      {"only new, fresh path", "PUT", "/disk/test/fresh.txt", "If-None-Match: *\r\n", 201},
      {"stale tag", "PUT", "/disk/test/kept.txt", "If-Match: " + stale + "\r\n", 412},
      {"weak form of the tag", "PUT", "/disk/test/kept.txt", "If-Match: W/" + tag + "\r\n", 412},
      {"tag of a missing file", "PUT", "/disk/test/missing.txt", "If-Match: " + tag + "\r\n", 412},
      {"any version of a missing file", "PUT", "/disk/test/missing.txt", "If-Match: *\r\n", 412},
      {"modified since", "PUT", "/disk/test/kept.txt",
       "If-Unmodified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n", 412},
      {"delete a stale version", "DELETE", "/disk/test/kept.txt", "If-Match: " + stale + "\r\n",
       412},
      {"move a stale version", "MOVE", "/disk/test/kept.txt",
       "If-Match: " + stale + "\r\nDestination: /disk/test/moved.txt\r\n", 412},
      {"copy a stale version", "COPY", "/disk/test/kept.txt",
       "If-Match: " + stale + "\r\nDestination: /disk/test/copied.txt\r\n", 412},
      {"mkcol where something is", "MKCOL", "/disk/test/kept.txt", "If-None-Match: *\r\n", 412},
      {"partial content", "PUT", "/disk/test/kept.txt", "Content-Range: bytes 0-1/4\r\n", 400},
      {"the current tag", "PUT", "/disk/test/kept.txt", "If-Match: " + tag + "\r\n", 201},
  };
  Conn c(server_->port());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // "new!" is as long as "kept", so a wrongly accepted PUT would show in the content but not in
    // the file size.
    EXPECT_EQ(c.Do(Req(k.method, k.target, k.headers, k.method == "PUT" ? "new!" : "")).status,
              k.status);
    if (k.status == 412 || k.status == 400) {
      EXPECT_EQ(ReadFile(Web("kept.txt")), "kept");
    }
  }
  EXPECT_EQ(ReadFile(Web("kept.txt")), "new!");
  EXPECT_EQ(ReadFile(Web("fresh.txt")), "new!");
  // Neither a refused PUT nor a refused MOVE or COPY may leave its target behind, not even as an
  // empty file.
  for (std::string name : {"missing.txt", "moved.txt", "copied.txt"}) {
    EXPECT_FALSE(fs::exists(Web(name))) << name;
  }
  // The server logs one line per request, successes included, so thirteen cases give thirteen
  // lines and a case's index is also its line's index. The wait is needed because another process
  // writes them.
  std::vector<std::string> log = LogLines(server_->WaitStderrLines(std::size(cases)));
  ASSERT_EQ(log.size(), std::size(cases));
  EXPECT_EQ(log[0], "WEBDAV [PUT]: /disk/test/kept.txt, ERROR: webdav: precondition failed");
  EXPECT_EQ(log[11],
            "WEBDAV [PUT]: /disk/test/kept.txt, ERROR: webdav: partial content not accepted");

  // Without the headers the same requests answer as they always did.
  EXPECT_EQ(c.Do(Req("PUT", "/disk/test/kept.txt", "", "plain")).status, 201);
  EXPECT_EQ(c.Do(Req("DELETE", "/disk/test/other.txt")).status, 204);
}

TEST_F(ConditionalWrites, ALockAnswersFirst) {
  Conn c(server_->port());
  Response lock = c.Do(Req("LOCK", "/disk/test/kept.txt", "",
                           "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
                           "<D:locktype><D:write/></D:locktype></D:lockinfo>"));
  ASSERT_EQ(lock.status, 200);
  // Both the lock and the stale tag would refuse this PUT, which carries no lock token. The answer
  // 423 instead of 412 shows that the lock is checked first.
  EXPECT_EQ(c.Do(Req("PUT", "/disk/test/kept.txt", "If-Match: \"stale\"\r\n", "x")).status, 423);
  EXPECT_EQ(ReadFile(Web("kept.txt")), "kept");
}

TEST_F(ConditionalWrites, OnlyOneOfManyCreatesTheFile) {
  constexpr int kClients = 16;
  std::atomic<int> created = 0;
  std::atomic<int> winner = -1;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; i++) {
    // i is captured by value because the loop goes on changing it while the threads run.
    clients.emplace_back([&, i] {
      Conn c(server_->port());
      // Each client sends 64 KiB of its own letter, client 0 "a" up to client 15 "p", so bytes
      // mixed from two uploads would be noticed.
      std::string body(64 << 10, char('a' + i));
      int status = c.Do(Req("PUT", "/disk/test/once.bin", "If-None-Match: *\r\n", body)).status;
      // A client that meets another's upload under way is refused by its
      // temporary lock; one that comes after it by the precondition.
      EXPECT_TRUE(status == 201 || status == 412 || status == 423) << status;
      if (status == 201) {
        created++;
        winner = i;
      }
    });
  }
  for (auto& t : clients) t.join();
  // Must hold before the next check: winner keeps only the last index stored, so it names the
  // file's author only if exactly one client got 201.
  ASSERT_EQ(created.load(), 1);
  EXPECT_EQ(ReadFile(Web("once.bin")), std::string(64 << 10, char('a' + winner.load())));
}

}  // namespace
}  // namespace e2e
