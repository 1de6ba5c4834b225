// What the lock manager in Redis does beyond the contract: locks shared by
// managers over one store and outliving them, stores kept apart by prefix,
// what a process that died leaves behind, and a store that is gone or
// hangs (refusals that say why, nothing left half done, coming back).
#include "mod/webdav/redisls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/redis_server.h"

namespace {

using namespace std::chrono_literals;
using webdav::LockDepth;
using webdav::LockDetails;

bool isLocked(const platform::Error& err) {
  return platform::Is(err, webdav::kLocked);
}
bool isNoSuchLock(const platform::Error& err) {
  return platform::Is(err, webdav::kNoSuchLock);
}
bool isUnavailable(const platform::Error& err) {
  return platform::Is(err, webdav::kLocksUnavailable);
}

class RedisLS : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::RedisServer::Available()) GTEST_SKIP() << "redis-server is not installed";
    // Append-only, so that what it holds survives its own restart.
    server_ = std::make_unique<testsupport::RedisServer>(true);
  }

  webdav::RedisLSOptions options(std::string prefix = "tolmfsd:") const {
    webdav::RedisLSOptions o;
    std::string why;
    EXPECT_TRUE(redis::ParseAddress(server_->Url(), &o.redis.address, &why)) << why;
    o.prefix = std::move(prefix);
    // Short, so that the tests of lapses and retries take a moment only.
    o.lease = 400ms;
    o.heartbeat = 100ms;
    o.redis.replyTimeout = 300ms;
    o.redis.retryDelay = 100ms;
    return o;
  }

  static platform::Error create(webdav::LockSystem& ls, std::string_view root,
                                std::string* token = nullptr) {
    std::string ignored;
    return ls.Create({std::string(root), LockDepth::Infinity, std::nullopt, "<o>x</o>"},
                     token ? token : &ignored);
  }

  // A request naming token in its If header for resource.
  static platform::Error confirm(webdav::LockSystem& ls, std::string_view resource,
                                 const std::string& token, webdav::Hold* hold) {
    webdav::Claim c;
    c.hasIf = true;
    c.lists.push_back({std::string(resource), {token}});
    return ls.Confirm(c, hold);
  }

  // A request without If header that changes path: a temporary lock.
  static platform::Error write(webdav::LockSystem& ls, std::string_view path, webdav::Hold* hold) {
    webdav::Claim c;
    c.changes = {{std::string(path), false}};
    return ls.Confirm(c, hold);
  }

  // Waits (a few seconds at most) until cond holds.
  static bool eventually(const std::function<bool()>& cond) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (cond()) return true;
    }
    return cond();
  }

  std::unique_ptr<testsupport::RedisServer> server_;
};

TEST_F(RedisLS, ManagersOverOneStoreShareTheirLocks) {
  auto a = webdav::NewRedisLS(options());
  auto b = webdav::NewRedisLS(options());
  std::string token;
  ASSERT_TRUE(create(*a, "/disk/test/f", &token).ok());
  EXPECT_TRUE(isLocked(create(*b, "/disk/test/f/x")));
  // Confirmed and held through the other: then refused by the first.
  webdav::Hold hold;
  ASSERT_TRUE(confirm(*b, "/disk/test/f/x", token, &hold).ok());
  LockDetails d;
  EXPECT_TRUE(isLocked(a->Refresh(token, 60, &d)));
  EXPECT_TRUE(isLocked(a->Unlock(token)));
  hold.Release();
  ASSERT_TRUE(a->Refresh(token, 60, &d).ok());
  EXPECT_EQ(d.root, "/disk/test/f");
  EXPECT_EQ(d.owner, "<o>x</o>");
  EXPECT_TRUE(b->Unlock(token).ok());
  EXPECT_TRUE(create(*a, "/disk/test/f/x").ok());
}

TEST_F(RedisLS, LocksOutliveTheManagerAndTheStoresRestart) {
  std::string token;
  {
    auto a = webdav::NewRedisLS(options());
    ASSERT_TRUE(create(*a, "/disk/test/kept", &token).ok());
  }
  server_->Stop();
  server_->Start();
  auto b = webdav::NewRedisLS(options());
  EXPECT_TRUE(isLocked(create(*b, "/disk/test/kept")));
  LockDetails d;
  ASSERT_TRUE(b->Refresh(token, std::nullopt, &d).ok());
  EXPECT_EQ(d.root, "/disk/test/kept");
  EXPECT_TRUE(b->Unlock(token).ok());
}

TEST_F(RedisLS, PrefixesKeepStoresApart) {
  auto a = webdav::NewRedisLS(options("one:"));
  auto b = webdav::NewRedisLS(options("two:"));
  std::string token;
  ASSERT_TRUE(create(*a, "/disk/test/f", &token).ok());
  EXPECT_TRUE(create(*b, "/disk/test/f").ok());
  EXPECT_TRUE(isNoSuchLock(b->Unlock(token)));
  EXPECT_TRUE(a->Unlock(token).ok());
  // Every key either wrote starts with its prefix.
  for (const std::string& key : {std::string("one:roots"), std::string("two:roots")})
    EXPECT_EQ(server_->Cli("EXISTS " + key), key == "one:roots" ? "0\n" : "1\n") << key;
  EXPECT_EQ(server_->Cli("--scan --pattern 'tolmfsd:*'"), "");
}

TEST_F(RedisLS, WhatADeadProcessLeftEndsWhenItsLeaseLapses) {
  auto survivor = webdav::NewRedisLS(options());
  std::string lasting;
  ASSERT_TRUE(create(*survivor, "/disk/test/held", &lasting).ok());
  // Of the process that dies, released only after the lapse.
  webdav::Hold hold, writing;
  {
    auto dying = webdav::NewRedisLS(options());
    ASSERT_TRUE(write(*dying, "/disk/test/tmp", &writing).ok());
    ASSERT_TRUE(confirm(*dying, "/disk/test/held", lasting, &hold).ok());
  }
  // Its heartbeat has stopped; until its key lapses, what it left stands.
  LockDetails d;
  EXPECT_TRUE(isLocked(survivor->Refresh(lasting, 60, &d)));
  EXPECT_TRUE(isLocked(create(*survivor, "/disk/test/tmp")));
  // Then its temporary lock ends and its hold is let go; the lasting lock
  // stays.
  EXPECT_TRUE(eventually([&] { return create(*survivor, "/disk/test/tmp").ok(); }));
  EXPECT_TRUE(survivor->Refresh(lasting, 60, &d).ok());
  EXPECT_TRUE(isLocked(create(*survivor, "/disk/test/held")));
  // The holds, released late, change nothing.
  webdav::Hold now;
  ASSERT_TRUE(confirm(*survivor, "/disk/test/held", lasting, &now).ok());
  hold.Release();
  writing.Release();
  EXPECT_TRUE(isLocked(survivor->Unlock(lasting)));
  now.Release();
  EXPECT_TRUE(survivor->Unlock(lasting).ok());
}

TEST_F(RedisLS, ALiveProcessKeepsItsTemporaryLocksAndHolds) {
  auto a = webdav::NewRedisLS(options());
  auto b = webdav::NewRedisLS(options());
  std::string lasting;
  ASSERT_TRUE(create(*a, "/disk/test/held", &lasting).ok());
  webdav::Hold hold, writing;
  ASSERT_TRUE(write(*a, "/disk/test/tmp", &writing).ok());
  ASSERT_TRUE(confirm(*a, "/disk/test/held", lasting, &hold).ok());
  // Several leases later, both still stand.
  std::this_thread::sleep_for(4 * options().lease);
  EXPECT_TRUE(isLocked(create(*b, "/disk/test/tmp")));
  LockDetails d;
  EXPECT_TRUE(isLocked(b->Refresh(lasting, 60, &d)));
  hold.Release();
  writing.Release();
  EXPECT_TRUE(create(*b, "/disk/test/tmp").ok());
  EXPECT_TRUE(b->Unlock(lasting).ok());
}

TEST_F(RedisLS, AStoreThatIsGoneRefusesWithTheReasonAndLeavesNothingBehind) {
  auto ls = webdav::NewRedisLS(options());
  std::string lasting;
  ASSERT_TRUE(create(*ls, "/disk/test/a", &lasting).ok());
  webdav::Hold hold, writing;
  ASSERT_TRUE(write(*ls, "/disk/test/tmp", &writing).ok());
  ASSERT_TRUE(confirm(*ls, "/disk/test/a/x", lasting, &hold).ok());

  server_->Stop();
  const std::string name = "redis 127.0.0.1:" + std::to_string(server_->port()) + ": ";
  LockDetails d;
  webdav::Hold other;
  std::vector<platform::Error> errs = {
      create(*ls, "/disk/test/b"), ls->Refresh(lasting, 60, &d), ls->Unlock(lasting),
      confirm(*ls, "/disk/test/a", lasting, &other), write(*ls, "/disk/test/c", &other)};
  for (const platform::Error& err : errs) {
    EXPECT_TRUE(isUnavailable(err)) << err.Text();
    EXPECT_TRUE(err.Text().starts_with("webdav: locks unavailable: " + name)) << err.Text();
  }
  // Neither the hold's release nor the temporary lock's end can be told
  // now; both are done once the store is back.
  hold.Release();
  writing.Release();
  server_->Start();
  EXPECT_TRUE(eventually([&] { return create(*ls, "/disk/test/tmp").ok(); }));
  EXPECT_TRUE(ls->Refresh(lasting, 60, &d).ok()) << "the hold was never let go";
  EXPECT_TRUE(ls->Unlock(lasting).ok());
}

TEST_F(RedisLS, AStoreThatHangsRefusesInTimeAndWhatMayHaveHappenedIsUndone) {
  auto ls = webdav::NewRedisLS(options());
  std::string lasting;
  ASSERT_TRUE(create(*ls, "/disk/test/a", &lasting).ok());
  server_->Pause();
  // Sent, and not answered: the lock may be made once the store wakes.
  platform::Error err = create(*ls, "/disk/test/b");
  EXPECT_TRUE(isUnavailable(err)) << err.Text();
  EXPECT_TRUE(err.Text().ends_with(": no reply within 300 ms")) << err.Text();
  // A confirmation likewise: its hold and its temporary lock may be set.
  webdav::Hold hold;
  server_->Resume();
  std::this_thread::sleep_for(options().redis.retryDelay);
  server_->Pause();
  webdav::Claim claim;
  claim.hasIf = true;
  claim.lists.push_back({"/disk/test/a", {lasting}});
  claim.changes = {{"/disk/test/a", false}, {"/disk/test/c", false}};
  EXPECT_TRUE(isUnavailable(ls->Confirm(claim, &hold)));
  server_->Resume();
  // All is undone by the manager itself: nothing stands in the way.
  EXPECT_TRUE(eventually([&] {
    std::string t;
    if (!create(*ls, "/disk/test/b", &t).ok()) return false;
    return ls->Unlock(t).ok();
  }));
  LockDetails d;
  EXPECT_TRUE(eventually([&] { return ls->Refresh(lasting, 60, &d).ok(); }));
  EXPECT_TRUE(eventually([&] { return create(*ls, "/disk/test/c").ok(); }));
}

}  // namespace
