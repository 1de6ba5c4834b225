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
                                std::string* token = nullptr, bool temporary = false) {
    LockDetails d{std::string(root), LockDepth::Infinity, std::nullopt, "<o>x</o>"};
    d.temporary = temporary;
    std::string ignored;
    return ls.Create(d, token ? token : &ignored);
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
  std::vector<std::string> tokens = {token};
  ASSERT_TRUE(b->Confirm("/disk/test/f/x", std::nullopt, tokens, &hold).ok());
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
  std::string lasting, temporary;
  ASSERT_TRUE(create(*survivor, "/disk/test/held", &lasting).ok());
  webdav::Hold hold;  // of the process that dies, never released
  {
    auto dying = webdav::NewRedisLS(options());
    ASSERT_TRUE(create(*dying, "/disk/test/tmp", &temporary, true).ok());
    std::vector<std::string> tokens = {lasting};
    ASSERT_TRUE(dying->Confirm("/disk/test/held", std::nullopt, tokens, &hold).ok());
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
  // The hold, released late, changes nothing.
  hold.Release();
  EXPECT_TRUE(survivor->Unlock(lasting).ok());
}

TEST_F(RedisLS, ALiveProcessKeepsItsTemporaryLocksAndHolds) {
  auto a = webdav::NewRedisLS(options());
  auto b = webdav::NewRedisLS(options());
  std::string lasting, temporary;
  ASSERT_TRUE(create(*a, "/disk/test/held", &lasting).ok());
  ASSERT_TRUE(create(*a, "/disk/test/tmp", &temporary, true).ok());
  webdav::Hold hold;
  std::vector<std::string> tokens = {lasting};
  ASSERT_TRUE(a->Confirm("/disk/test/held", std::nullopt, tokens, &hold).ok());
  // Several leases later, both still stand.
  std::this_thread::sleep_for(4 * options().lease);
  EXPECT_TRUE(isLocked(create(*b, "/disk/test/tmp")));
  LockDetails d;
  EXPECT_TRUE(isLocked(b->Refresh(lasting, 60, &d)));
  hold.Release();
  EXPECT_TRUE(a->Unlock(temporary).ok());
  EXPECT_TRUE(b->Unlock(lasting).ok());
}

TEST_F(RedisLS, AStoreThatIsGoneRefusesWithTheReasonAndLeavesNothingBehind) {
  auto ls = webdav::NewRedisLS(options());
  std::string lasting, temporary;
  ASSERT_TRUE(create(*ls, "/disk/test/a", &lasting).ok());
  ASSERT_TRUE(create(*ls, "/disk/test/tmp", &temporary, true).ok());
  webdav::Hold hold;
  std::vector<std::string> tokens = {lasting};
  ASSERT_TRUE(ls->Confirm("/disk/test/a/x", std::nullopt, tokens, &hold).ok());

  server_->Stop();
  const std::string name = "redis 127.0.0.1:" + std::to_string(server_->port()) + ": ";
  LockDetails d;
  webdav::Hold other;
  std::vector<platform::Error> errs = {create(*ls, "/disk/test/b"), ls->Refresh(lasting, 60, &d),
                                       ls->Unlock(lasting),
                                       ls->Confirm("/disk/test/a", std::nullopt, tokens, &other)};
  for (const platform::Error& err : errs) {
    EXPECT_TRUE(isUnavailable(err)) << err.Text();
    EXPECT_TRUE(err.Text().starts_with("webdav: locks unavailable: " + name)) << err.Text();
  }
  // Neither the hold's release nor the temporary lock's removal can be
  // told now; both are done once the store is back.
  hold.Release();
  EXPECT_TRUE(isUnavailable(ls->Unlock(temporary)));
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
  // A confirmation likewise: its hold may be set.
  webdav::Hold hold;
  std::vector<std::string> tokens = {lasting};
  server_->Resume();
  std::this_thread::sleep_for(options().redis.retryDelay);
  server_->Pause();
  EXPECT_TRUE(isUnavailable(ls->Confirm("/disk/test/a", std::nullopt, tokens, &hold)));
  server_->Resume();
  // Both are undone by the manager itself: nothing stands in the way.
  EXPECT_TRUE(eventually([&] {
    std::string t;
    if (!create(*ls, "/disk/test/b", &t).ok()) return false;
    return ls->Unlock(t).ok();
  }));
  LockDetails d;
  EXPECT_TRUE(eventually([&] { return ls->Refresh(lasting, 60, &d).ok(); }));
}

}  // namespace
