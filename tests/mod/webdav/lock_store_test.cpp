// A lock manager whose store cannot be reached: every request that needs it
// answers 503 with the manager's reason in its log line and changes
// nothing; requests that need no locks are answered as ever.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mod/webdav/locksystem.h"
#include "tests/mod/webdav/harness.h"
#include "tests/support/memfs.h"

namespace {

using webdav_test::Harness;
using webdav_test::kNewYear;

// Runs requests against a lock manager that has lost its store, and checks the status, the logged
// reason and the file tree afterwards. Failing wraps a working in-memory manager and uses up an
// allowance of calls; after that, methods returning an error give kGone, and the others give an
// empty or negative answer. Both tests start with an allowance of 0, so the store is gone from the
// first call. The log check compares against kGone's full text.
const platform::Error kGone = platform::Error::New(
    "webdav: locks unavailable: redis 127.0.0.1:6379: connect: connection refused",
    webdav::kLocksUnavailable);

// An in-memory manager that fails every call once `calls` calls have
// succeeded.
class Failing : public webdav::LockSystem {
 public:
  explicit Failing(int calls) : left_(calls), mem_(webdav::NewMemLS()) {}

  // When down, the inner manager is not asked and the token is left untouched; Refresh and Confirm
  // treat their outputs the same way.
  platform::Error Create(const webdav::LockDetails& d, std::string* token) override {
    if (down()) return kGone;
    return mem_->Create(d, token);
  }
  platform::Error Refresh(std::string_view token, webdav::LockDuration duration,
                          webdav::LockDetails* d) override {
    if (down()) return kGone;
    return mem_->Refresh(token, duration, d);
  }
  platform::Error Unlock(std::string_view token) override {
    if (down()) return kGone;
    return mem_->Unlock(token);
  }
  platform::Error Confirm(const webdav::Claim& claim, webdav::Hold* hold) override {
    if (down()) return kGone;
    return mem_->Confirm(claim, hold);
  }
  // Skips down(), so the limits can be read while the store is gone, and reading them uses up no
  // call.
  const webdav::LockLimits& Limits() const override { return mem_->Limits(); }
  // There is no error to return here, so a lost store looks the same as a path without locks.
  std::vector<webdav::ActiveLock> Covering(std::string_view path) override {
    if (down()) return {};
    return mem_->Covering(path);
  }
  webdav::ListingLocks CoveringListing(std::string_view folder) override {
    // The folder is still filled in; with the rest empty, this is a listing without locks.
    if (down()) return {std::string(folder), {}, {}, {}};
    return mem_->CoveringListing(folder);
  }
  void EndBelow(std::string_view path) override {
    if (!down()) mem_->EndBelow(path);
  }
  bool UserOf(std::string_view token, std::string* user) override {
    // down() comes first, so a lost store gives false and leaves user as it was.
    return !down() && mem_->UserOf(token, user);
  }

 private:
  // Tests and counts in one step, so each operation must call it exactly once. Starting from 2,
  // two calls pass (2 to 1 to 0) and the third fails, as do all later ones, because 0 is never
  // left. The start must not be negative, since only exactly 0 counts as down.
  bool down() {
    if (left_ == 0) return true;
    --left_;
    return false;
  }
  int left_;
  std::unique_ptr<webdav::LockSystem> mem_;
};

const std::string kLockInfo =
    "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype></D:lockinfo>";

class LockStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fs.AddDir("/disk"));
    ASSERT_FALSE(fs.AddDir("/disk/test", kNewYear));
    ASSERT_FALSE(fs.AddDir("/disk/test/dir", kNewYear));
    ASSERT_FALSE(fs.AddFile("/disk/test/ten.txt", "0123456789", kNewYear));
  }

  // Every path of the fixture with its content ("/" for a folder).
  std::vector<std::string> snapshot() {
    std::vector<std::string> out;
    // The last three paths do not exist at the start; they are what the write requests would
    // create. A case that could create another path needs it added here to be noticed.
    for (const char* p : {"/disk/test/ten.txt", "/disk/test/dir", "/disk/test/new.txt",
                          "/disk/test/c.txt", "/disk/test/dir/x"}) {
      platform::Error err;
      auto info = fs.Stat({}, p, &err);
      // err is tested first, so info is dereferenced only after a Stat that succeeded.
      out.push_back(std::string(p) + (err ? " -" : info->IsDir() ? " /" : " file"));
    }
    return out;
  }

  testing_support::MemFS fs;
};

TEST_F(LockStore, WritesAndLockRequestsAnswer503AndChangeNothing) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // No lock here has this token, yet the answer must be 503 and not a refusal of the token,
  // because the store could not be asked.
  const Headers ifToken{{"If", "(<urn:uuid:00000000-0000-4000-8000-000000000000>)"}};
  const Headers copyTo{{"Destination", "/disk/test/c.txt"}};
  const std::string proppatch =
      "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><z:a xmlns:z=\"urn:z\"/></D:prop>"
      "</D:set></D:propertyupdate>";
  struct Case {
    std::string method, path, body;
    Headers headers;
  } cases[] = {
      {"PUT", "/disk/test/new.txt", "x", {}},
      {"PUT", "/disk/test/ten.txt", "x", {}},
      {"PUT", "/disk/test/ten.txt", "x", ifToken},
      {"DELETE", "/disk/test/ten.txt", "", {}},
      {"MKCOL", "/disk/test/dir/x", "", {}},
      {"PROPPATCH", "/disk/test/ten.txt", proppatch, {}},
      {"COPY", "/disk/test/ten.txt", "", copyTo},
      {"MOVE", "/disk/test/ten.txt", "", copyTo},
      {"MOVE", "/disk/test/ten.txt", "", {copyTo[0], ifToken[0]}},
      {"LOCK", "/disk/test/new.txt", kLockInfo, {}},
      {"LOCK", "/disk/test/ten.txt", "", ifToken},
      {"UNLOCK", "/disk/test/ten.txt", "", {{"Lock-Token", "<urn:uuid:x>"}}},
  };
  // Taken once, before the loop: every row must leave the same starting tree.
  const std::vector<std::string> before = snapshot();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    // A new Harness for each row keeps its log to a single request.
    Harness h(fs, std::make_unique<Failing>(0));
    auto rec = h.Do(k.method, k.path, k.body, k.headers);
    EXPECT_EQ(rec.status, 503);
    // The client sees only the general status text; the reason, with the store's address, is
    // checked in the log.
    EXPECT_EQ(rec.body, "Service Unavailable");
    EXPECT_EQ(h.OnlyLoggedError(), kGone.Text());
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(LockStore, ReadsNeedNoLocks) {
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"GET", "/disk/test/ten.txt", {}, 200},
      {"HEAD", "/disk/test/ten.txt", {}, 200},
      {"OPTIONS", "/disk/test/ten.txt", {}, 200},
      {"PROPFIND", "/disk/test/", {{"Depth", "1"}}, 207},
      {"PROPFIND", "/disk/test/ten.txt", {{"Depth", "0"}}, 207},
  };
  for (const Case& k : cases) {
    Harness h(fs, std::make_unique<Failing>(0));
    EXPECT_EQ(h.Do(k.method, k.path, "", k.headers).status, k.status) << k.method << " " << k.path;
    // An empty answer from Covering or CoveringListing carries no error, so nothing is there to
    // log.
    EXPECT_EQ(h.OnlyLoggedError(), "") << k.method << " " << k.path;
  }
}

}  // namespace
