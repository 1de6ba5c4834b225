// What the lock manager in Redis does beyond the contract: locks shared by
// managers over one store and outliving them, stores kept apart by prefix,
// what a process that died leaves behind, and a store that is gone or
// hangs (refusals that say why, nothing left half done, coming back), and
// operations that come together going in one script.
#include "mod/webdav/redisls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mod/webdav/redisls_lua.h"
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

  // How many scripts the server has run by digest.
  long scripts() const {
    const std::string info = server_->Cli("INFO commandstats");
    const std::string key = "cmdstat_evalsha:calls=";
    const size_t at = info.find(key);
    return at == std::string::npos ? 0 : std::atol(info.c_str() + at + key.size());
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

TEST_F(RedisLS, OperationsThatComeTogetherGoInOneScriptAndEachAnswersAsAlone) {
  webdav::RedisLSOptions o = options();
  o.redis.replyTimeout = 10s;  // the pause below is no hang
  auto ls = webdav::NewRedisLS(o);
  constexpr int kEach = 12;
  std::vector<std::string> own(kEach);
  for (int i = 0; i < kEach; ++i)
    ASSERT_TRUE(create(*ls, "/disk/test/own" + std::to_string(i), &own[i]).ok());
  const long before = scripts();

  // With Redis frozen, the first operation to come is on its way and every
  // other one waits for its reply: then they all go as the next script.
  // Each kind kEach times: unlock one's own lock, lock one path, unlock a
  // lock that is not there, write a path of one's own.
  constexpr int kOps = 4 * kEach;
  std::vector<platform::Error> results(kOps);
  std::vector<webdav::Hold> holds(kOps);
  std::atomic<int> started{0};
  server_->Pause();
  std::vector<std::thread> threads;
  for (int t = 0; t < kOps; ++t) {
    threads.emplace_back([&, t] {
      const int i = t % kEach;
      ++started;
      switch (t / kEach) {
        case 0:
          results[t] = ls->Unlock(own[i]);
          break;
        case 1:
          results[t] = create(*ls, "/disk/test/same");
          break;
        case 2:
          results[t] =
              ls->Unlock("urn:uuid:00000000-0000-4000-8000-00000000000" + std::to_string(i % 10));
          break;
        default:
          results[t] = write(*ls, "/disk/test/w" + std::to_string(i), &holds[t]);
          break;
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return started == kOps; }));
  std::this_thread::sleep_for(200ms);  // from the count to the queue
  server_->Resume();
  for (std::thread& t : threads) t.join();

  int sameWon = 0;
  for (int t = 0; t < kOps; ++t) {
    const platform::Error& err = results[t];
    switch (t / kEach) {
      case 0:
      case 3:
        EXPECT_TRUE(err.ok()) << t << ": " << err.Text();
        break;
      case 1:
        if (err.ok()) {
          ++sameWon;
        } else {
          EXPECT_TRUE(isLocked(err)) << t << ": " << err.Text();
        }
        break;
      default:
        EXPECT_TRUE(isNoSuchLock(err)) << t << ": " << err.Text();
        break;
    }
  }
  EXPECT_EQ(sameWon, 1);
  // The first on its way, then the rest in one or two scripts.
  EXPECT_LT(scripts() - before, kOps / 8) << "the operations did not go together";
  // What each did stands: the own locks are gone, the writes' temporary
  // locks stand until released.
  for (int i = 0; i < kEach; ++i) {
    EXPECT_TRUE(create(*ls, "/disk/test/own" + std::to_string(i)).ok()) << i;
    EXPECT_TRUE(isLocked(create(*ls, "/disk/test/w" + std::to_string(i)))) << i;
  }
  for (webdav::Hold& h : holds) h.Release();
  for (int i = 0; i < kEach; ++i)
    EXPECT_TRUE(create(*ls, "/disk/test/w" + std::to_string(i)).ok()) << i;
}

TEST_F(RedisLS, AnOperationThatFailsInAScriptLeavesTheOthersTheirAnswers) {
  redis::Client client(options().redis);
  const redis::Script script(webdav::redislua::ScriptText());
  const std::string token = "urn:uuid:00000000-0000-4000-8000-000000000001";
  platform::Error err;
  // A lock made, an operation the script does not know, an unlock short of
  // its token, and the unlock of the lock made.
  redis::Reply r =
      script.Run(client, {"tolmfsd:"},
                 {"00000000000000000001", "4", "create", "8", token, "/disk/test/a", "0", "", "",
                  "", "10", "", "nosuch", "0", "unlock", "0", "unlock", "1", token},
                 &err);
  ASSERT_TRUE(err.ok()) << err.Text();
  ASSERT_EQ(r.type, redis::Reply::Type::Array) << r.str;
  ASSERT_EQ(r.elements.size(), 4u);
  EXPECT_EQ(r.elements[0].str, "ok");
  EXPECT_TRUE(r.elements[1].IsError());
  EXPECT_TRUE(r.elements[2].IsError());
  EXPECT_EQ(r.elements[3].str, "ok");
  EXPECT_EQ(server_->Cli("EXISTS tolmfsd:lock:" + token), "0\n");
  EXPECT_EQ(server_->Cli("GET tolmfsd:count"), "0\n");
}

}  // namespace
