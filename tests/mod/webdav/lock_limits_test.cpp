// The bounds of the lock store as clients meet them: the owner's size, the
// number of locks, and the longest timeout granted.
#include <gtest/gtest.h>

#include <string>

#include "tests/mod/webdav/harness.h"
#include "tests/support/memfs.h"

namespace {

using webdav_test::Harness;
using webdav_test::kNewYear;

// Drives WebDAV requests through a Harness over an in-memory file tree and checks the status,
// headers, body and log entry returned when a lock bound is reached. Each test builds its Harness
// from the fixture's tree, with bounds from Limits or with the defaults. LockInfo supplies the
// body of a new exclusive write lock; the owner is pasted in unescaped, so it must be valid XML
// content.
std::string LockInfo(const std::string& owner = "") {
  return "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
         "<D:locktype><D:write/></D:locktype><D:owner>" +
         owner + "</D:owner></D:lockinfo>";
}

class LockLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fs.AddDir("/disk"));
    ASSERT_FALSE(fs.AddDir("/disk/test", kNewYear));
  }
  // The type needs its namespace: inside this fixture, plain LockLimits names the fixture itself.
  // The owner bound keeps its default.
  webdav::LockLimits Limits(size_t maxLocks, std::optional<uint64_t> maxTimeout = std::nullopt) {
    webdav::LockLimits l;
    l.maxLocks = maxLocks;
    l.maxTimeout = maxTimeout;
    return l;
  }
  testing_support::MemFS fs;
};

TEST_F(LockLimits, TheOwnerIsBoundedInKiB) {
  Harness h(fs);
  const size_t max = webdav::LockLimits{}.maxOwnerBytes;
  EXPECT_EQ(max, 4096u);
  // The bound is inclusive and leaves out the owner tags: 4096 bytes pass, 4097 give 413.
  EXPECT_EQ(h.Do("LOCK", "/disk/test/a", LockInfo(std::string(max, 'o'))).status, 201);
  auto over = h.Do("LOCK", "/disk/test/b", LockInfo(std::string(max + 1, 'o')));
  EXPECT_EQ(over.status, 413);
  EXPECT_FALSE(over.header().Has("Lock-Token"));
  EXPECT_EQ(h.log.back().error, "webdav: lock owner too large");
  // Refused before the resource is made: nothing was created, nothing is
  // locked.
  EXPECT_EQ(h.Do("PUT", "/disk/test/b", "x").status, 201);
}

TEST_F(LockLimits, AFullStoreRefusesLocksWithServiceUnavailableButNoWrite) {
  Harness h(fs, "", platform::Now, Limits(2));
  auto first = h.Do("LOCK", "/disk/test/a", LockInfo());
  ASSERT_EQ(first.status, 201);
  ASSERT_EQ(h.Do("LOCK", "/disk/test/b", LockInfo()).status, 201);
  auto full = h.Do("LOCK", "/disk/test/c", LockInfo());
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "Service Unavailable");
  EXPECT_EQ(h.log.back().method, "LOCK");
  EXPECT_EQ(h.log.back().error, "webdav: too many locks");
  // Writes still take their temporary locks.
  EXPECT_EQ(h.Do("PUT", "/disk/test/c", "x").status, 201);
  // A MOVE changes two paths, here with the store already at its bound of 2. It also leaves a
  // resource at d for the last step.
  EXPECT_EQ(h.Do("MOVE", "/disk/test/c", "", {{"Destination", "/disk/test/d"}}).status, 201);
  // An UNLOCK makes room again.
  const std::string token(first.header().Get("Lock-Token"));
  EXPECT_EQ(h.Do("UNLOCK", "/disk/test/a", "", {{"Lock-Token", token}}).status, 204);
  // The MOVE has already made d, so this LOCK answers 200, not the 201 of a path it must create.
  EXPECT_EQ(h.Do("LOCK", "/disk/test/d", LockInfo()).status, 200);
}

TEST_F(LockLimits, TheLongestTimeoutIsGrantedForLongerAndInfiniteRequests) {
  struct Case {
    std::string timeout, shown;
  };
  // A missing header is granted the bound, like Infinite. In the last row the first choice
  // decides: Infinite becomes 3600, and the 5 is not used.
  const Case cases[] = {
      {"", "Second-3600"},
      {"Infinite", "Second-3600"},
      {"Second-4294967295", "Second-3600"},
      {"Second-3601", "Second-3600"},
      {"Second-3600", "Second-3600"},
      {"Second-60", "Second-60"},
      {"Infinite, Second-5", "Second-3600"},
  };
  Harness h(fs, "", platform::Now, Limits(100, 3600));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.timeout.empty()) headers.push_back({"Timeout", c.timeout});
    auto made = h.Do("LOCK", "/disk/test/t", LockInfo(), headers);
    // The first round creates t, while later ones can find it there, so 200 and 201 both pass.
    ASSERT_EQ(made.status / 100, 2);
    EXPECT_NE(made.body.find("<D:timeout>" + c.shown + "</D:timeout>"), std::string::npos)
        << made.body;
    // A refresh is granted the same.
    const std::string token(made.header().Get("Lock-Token"));
    // With this token and an empty body the next LOCK is a refresh; the Timeout header, if there
    // is one, goes along again.
    headers.push_back({"If", "(" + token + ")"});
    auto refreshed = h.Do("LOCK", "/disk/test/t", "", headers);
    EXPECT_EQ(refreshed.status, 200);
    EXPECT_NE(refreshed.body.find("<D:timeout>" + c.shown + "</D:timeout>"), std::string::npos)
        << refreshed.body;
    // Frees t, as the next round's exclusive lock would otherwise conflict.
    EXPECT_EQ(h.Do("UNLOCK", "/disk/test/t", "", {{"Lock-Token", token}}).status, 204);
  }
  // Without a bound, what was asked for.
  Harness open(fs);
  auto infinite = open.Do("LOCK", "/disk/test/u", LockInfo(), {{"Timeout", "Infinite"}});
  EXPECT_NE(infinite.body.find("<D:timeout>Infinite</D:timeout>"), std::string::npos);
}

}  // namespace
