// The lock manager's contract, run against every implementation: the
// in-memory one (the reference) with either form of token, and the one in
// Redis (on a redis-server of the test's own). On an injected clock:
// conflicts, cover, tokens, expiry, held locks; and races between threads,
// which for Redis run on two managers over one store.
#include "mod/webdav/memls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mod/webdav/redisls.h"
#include "tests/support/redis_server.h"

namespace {

using namespace std::chrono_literals;
using webdav::LockDepth;
using webdav::LockDetails;
using webdav::LockDuration;

constexpr LockDepth kZero = LockDepth::Zero;
constexpr LockDepth kInf = LockDepth::Infinity;

// 2024-01-01 00:00:00 UTC and a bit: the counter takes whole seconds.
const platform::Time kStart = platform::Time{1704067200s} + 700ms;

// The claim of one If list: its resource, a destination, no changes.
webdav::Claim listClaim(std::optional<std::string_view> resource,
                        std::optional<std::string_view> destination,
                        std::vector<std::string> tokens) {
  webdav::Claim c;
  c.hasIf = true;
  webdav::TokenList l;
  if (resource) l.resource = std::string(*resource);
  l.tokens = std::move(tokens);
  c.lists.push_back(std::move(l));
  if (destination) c.destination = std::string(*destination);
  return c;
}

enum class Impl { Memory, MemoryUuid, Redis };

// The implementation the running test is about, and the store of the
// Redis one (started once for the suite).
Impl current = Impl::Memory;
testsupport::RedisServer* redisServer = nullptr;

webdav::RedisLSOptions redisOptions(webdav::Clock clock, webdav::LockLimits limits = {}) {
  // Every manager a fresh store: its own prefix in the one server.
  static std::atomic<int> stores{0};
  webdav::RedisLSOptions o;
  std::string why;
  EXPECT_TRUE(redis::ParseAddress(redisServer->Url(), &o.redis.address, &why)) << why;
  o.prefix = "contract" + std::to_string(++stores) + ":";
  o.clock = std::move(clock);
  o.limits = limits;
  return o;
}

std::unique_ptr<webdav::LockSystem> makeManager(webdav::Clock clock,
                                                webdav::LockLimits limits = {}) {
  switch (current) {
    case Impl::Memory:
      return webdav::NewMemLS(std::move(clock), limits);
    case Impl::MemoryUuid:
      return webdav::NewMemLS(std::move(clock), limits, webdav::TokenForm::Uuid);
    case Impl::Redis:
      return webdav::NewRedisLS(redisOptions(std::move(clock), limits));
  }
  return nullptr;
}

// Two managers over one store, called in turn (each call goes to the next),
// so that threads racing on it race on both: what separate processes
// sharing a Redis do.
class Alternating : public webdav::LockSystem {
 public:
  Alternating(std::unique_ptr<LockSystem> a, std::unique_ptr<LockSystem> b)
      : a_(std::move(a)), b_(std::move(b)) {}
  platform::Error Create(const LockDetails& d, std::string* token) override {
    return next().Create(d, token);
  }
  platform::Error Refresh(std::string_view token, LockDuration duration, LockDetails* d) override {
    return next().Refresh(token, duration, d);
  }
  platform::Error Unlock(std::string_view token) override { return next().Unlock(token); }
  platform::Error Confirm(const webdav::Claim& claim, webdav::Hold* hold) override {
    return next().Confirm(claim, hold);
  }
  const webdav::LockLimits& Limits() const override { return a_->Limits(); }
  std::vector<webdav::ActiveLock> Covering(std::string_view path) override {
    return next().Covering(path);
  }
  webdav::ListingLocks CoveringListing(std::string_view folder) override {
    return next().CoveringListing(folder);
  }
  void EndBelow(std::string_view path) override { next().EndBelow(path); }
  bool UserOf(std::string_view token, std::string* user) override {
    return next().UserOf(token, user);
  }

 private:
  LockSystem& next() { return turn_++ % 2 ? *b_ : *a_; }
  std::unique_ptr<LockSystem> a_, b_;
  std::atomic<unsigned> turn_{0};
};

// A manager on the real clock that threads share: for Redis, two.
std::unique_ptr<webdav::LockSystem> makeShared() {
  if (current != Impl::Redis) return makeManager(platform::Now);
  webdav::RedisLSOptions o = redisOptions(platform::Now);
  return std::make_unique<Alternating>(webdav::NewRedisLS(o), webdav::NewRedisLS(o));
}

// Whether a token has the form the implementation gives.
bool wellFormed(const std::string& token) {
  static const std::regex kUuid(
      "urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  static const std::regex kNumber("[1-9][0-9]*");
  return std::regex_match(token, current == Impl::Memory ? kNumber : kUuid);
}

struct Param {
  const char* name;
  Impl impl;
};

class LockContract : public ::testing::TestWithParam<Param> {
 protected:
  static void SetUpTestSuite() {
    if (testsupport::RedisServer::Available()) redisServer = new testsupport::RedisServer();
  }
  static void TearDownTestSuite() {
    delete redisServer;
    redisServer = nullptr;
  }
  void SetUp() override {
    current = GetParam().impl;
    if (current == Impl::Redis && redisServer == nullptr)
      GTEST_SKIP() << "redis-server is not installed";
  }
};

const Param kImpls[] = {
    {"Memory", Impl::Memory}, {"MemoryUuid", Impl::MemoryUuid}, {"Redis", Impl::Redis}};

std::string implName(const ::testing::TestParamInfo<Param>& info) {
  return info.param.name;
}

// A manager whose clock the test sets.
struct Fixture {
  std::shared_ptr<platform::Time> now = std::make_shared<platform::Time>(kStart);
  std::unique_ptr<webdav::LockSystem> ls = makeManager([t = now] { return *t; });

  void advance(std::chrono::nanoseconds d) { *now += d; }

  platform::Error create(std::string_view root, LockDepth depth = kZero,
                         LockDuration duration = std::nullopt, std::string* token = nullptr) {
    std::string ignored;
    return ls->Create(LockDetails{std::string(root), depth, duration, ""},
                      token ? token : &ignored);
  }

  std::string mustCreate(std::string_view root, LockDepth depth = kZero,
                         LockDuration duration = std::nullopt) {
    std::string token;
    platform::Error err = create(root, depth, duration, &token);
    EXPECT_TRUE(err.ok()) << root << ": " << err.Text();
    return token;
  }

  platform::Error confirm(std::optional<std::string_view> name0,
                          std::optional<std::string_view> name1, std::vector<std::string> tokens,
                          webdav::Hold* hold) {
    return ls->Confirm(listClaim(name0, name1, std::move(tokens)), hold);
  }

  // Whether a lock with that token exists and is free: a refresh that
  // keeps it without expiry succeeds.
  platform::Error probe(const std::string& token) {
    LockDetails d;
    return ls->Refresh(token, std::nullopt, &d);
  }
};

bool isLocked(const platform::Error& err) {
  return platform::Is(err, webdav::kLocked);
}
bool isNoSuchLock(const platform::Error& err) {
  return platform::Is(err, webdav::kNoSuchLock);
}
bool isNotConfirmed(const platform::Error& err) {
  return platform::Is(err, webdav::kNotConfirmed);
}

TEST(LockSystem, RefusalTexts) {
  EXPECT_EQ(platform::Error::Of(webdav::kLocked).Text(), "webdav: locked");
  EXPECT_EQ(platform::Error::Of(webdav::kNoSuchLock).Text(), "webdav: no such lock");
  EXPECT_EQ(platform::Error::Of(webdav::kLocksUnavailable).Text(), "webdav: locks unavailable");
}

TEST_P(LockContract, Conflicts) {
  struct Existing {
    const char* root;
    LockDepth depth;
  };
  struct Case {
    const char* what;
    std::vector<Existing> existing;
    const char* root;
    LockDepth depth;
    bool locked;
  } cases[] = {
      // 1: the same root, whatever the depths.
      {"same root", {{"/a", kZero}}, "/a", kZero, true},
      {"same root, infinity held", {{"/a", kInf}}, "/a", kZero, true},
      {"same root, infinity asked", {{"/a", kZero}}, "/a", kInf, true},
      {"same root after cleaning", {{"a//b/../c/", kZero}}, "/a/c", kZero, true},
      {"same root /", {{"/", kZero}}, "/", kZero, true},
      // 2: depth infinity over an existing lock below.
      {"infinity over member", {{"/a/b", kZero}}, "/a", kInf, true},
      {"infinity over deep member", {{"/a/b/c/d", kZero}}, "/a", kInf, true},
      {"infinity at / over anything", {{"/x/y", kZero}}, "/", kInf, true},
      {"zero over member", {{"/a/b", kZero}}, "/a", kZero, false},
      {"zero at / over anything", {{"/x", kInf}}, "/", kZero, false},
      {"infinity over a sibling sharing a prefix", {{"/ab", kZero}}, "/a", kInf, false},
      {"infinity past names sorting before /",
       {{"/a-b", kZero}, {"/a.b", kZero}, {"/a!", kZero}},
       "/a",
       kInf,
       false},
      {"infinity with names sorting before / and a member",
       {{"/a-b", kZero}, {"/a.b", kZero}, {"/a/x", kZero}},
       "/a",
       kInf,
       true},
      {"infinity below an existing one's parent", {{"/a/b", kZero}}, "/a/c", kInf, false},
      // 3: an ancestor's depth-infinity lock.
      {"member of infinity", {{"/a", kInf}}, "/a/b", kZero, true},
      {"deep member of infinity", {{"/a", kInf}}, "/a/b/c/d", kInf, true},
      {"anything under / infinity", {{"/", kInf}}, "/x", kZero, true},
      {"member of depth zero", {{"/a", kZero}}, "/a/b", kInf, false},
      {"member of a depth-zero parent under infinity grandparent",
       {{"/a", kInf}},
       "/a/b/c",
       kZero,
       true},
      {"sibling sharing a prefix", {{"/a", kInf}}, "/ab", kZero, false},
      {"parent of infinity", {{"/a/b", kInf}}, "/a", kZero, false},
      // Unrelated.
      {"disjoint", {{"/a", kInf}, {"/b/c", kInf}}, "/b/d", kInf, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    for (const Existing& e : c.existing) f.mustCreate(e.root, e.depth);
    platform::Error err = f.create(c.root, c.depth);
    EXPECT_EQ(isLocked(err), c.locked) << c.what << ": " << err.Text();
    if (c.locked) {
      EXPECT_EQ(err.Text(), "webdav: locked") << c.what;
    }
  }
}

TEST_P(LockContract, RootsNormalised) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/disk/test/a.txt", "/disk/test/a.txt"},
      {"a//b/../c/", "/a/c"},
      {"disk/x", "/disk/x"},
      {"", "/"},
      {"//", "/"},
      {"/../x", "/x"},
      {"./a/.", "/a"},
      {"/a/b/../../..", "/"},
      {"/a b/&c", "/a b/&c"},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::string token = f.mustCreate(c.in, kZero);
    LockDetails d;
    ASSERT_TRUE(f.ls->Refresh(token, 5, &d).ok()) << c.in;
    EXPECT_EQ(d.root, c.want) << c.in;
    // The stored root is what later requests meet.
    EXPECT_TRUE(isLocked(f.create(c.want))) << c.in;
  }
}

TEST(MemLS, TokensCountFromStartSecond) {
  current = Impl::Memory;
  Fixture f;
  // The counter is set when the manager is made, not at the first lock.
  f.advance(90s);
  EXPECT_EQ(f.mustCreate("/a"), "1704067201");
  EXPECT_EQ(f.mustCreate("/b"), "1704067202");
  // A refused lock takes no number.
  EXPECT_TRUE(isLocked(f.create("/a")));
  EXPECT_EQ(f.mustCreate("/c"), "1704067203");
  // Nor is a number given twice, even after its lock is gone.
  ASSERT_TRUE(f.ls->Unlock("1704067203").ok());
  EXPECT_EQ(f.mustCreate("/c"), "1704067204");
}

TEST_P(LockContract, TokensAreWellFormedAndNeverGivenTwice) {
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    Fixture f;
    std::string token;
    for (const char* root : {"/a", "/b", "/a/b"}) {
      token = f.mustCreate(root);
      EXPECT_TRUE(wellFormed(token)) << token;
      EXPECT_TRUE(seen.insert(token).second) << token << " given twice";
    }
    // Nor after the lock is gone.
    ASSERT_TRUE(f.ls->Unlock(token).ok());
    std::string again = f.mustCreate("/c");
    EXPECT_TRUE(seen.insert(again).second) << again << " given twice";
    // The counter form starts again with each manager (a restart), so
    // only the other forms are unique across managers.
    if (current == Impl::Memory) seen.clear();
  }
}

// A lock keeps the user who took it: UserOf, Refresh and Covering say so.
TEST_P(LockContract, ALockKeepsItsUser) {
  Fixture f;
  std::string mine, unnamed;
  ASSERT_TRUE(f.ls->Create(LockDetails{"/a/mine", kZero, 60, "", "alice"}, &mine).ok());
  ASSERT_TRUE(f.ls->Create(LockDetails{"/a/unnamed", kZero, 60, ""}, &unnamed).ok());
  std::string user = "?";
  ASSERT_TRUE(f.ls->UserOf(mine, &user));
  EXPECT_EQ(user, "alice");
  ASSERT_TRUE(f.ls->UserOf(unnamed, &user));
  EXPECT_EQ(user, "");
  EXPECT_FALSE(f.ls->UserOf("urn:uuid:00000000-0000-4000-8000-000000000000", &user));
  LockDetails d;
  ASSERT_TRUE(f.ls->Refresh(mine, 60, &d).ok());
  EXPECT_EQ(d.user, "alice");
  std::vector<webdav::ActiveLock> covering = f.ls->Covering("/a/mine");
  ASSERT_EQ(covering.size(), 1u);
  EXPECT_EQ(covering[0].details.user, "alice");
}

TEST_P(LockContract, RefreshKeepsTheRecord) {
  Fixture f;
  std::string token;
  ASSERT_TRUE(f.ls->Create(LockDetails{"a//b/../c/", kZero, 60, "<x:me>Ann</x:me>"}, &token).ok());
  LockDetails d;
  ASSERT_TRUE(f.ls->Refresh(token, 4294967295, &d).ok());
  EXPECT_EQ(d.root, "/a/c");
  EXPECT_EQ(d.depth, kZero);
  EXPECT_EQ(d.duration, LockDuration(4294967295));
  EXPECT_EQ(d.owner, "<x:me>Ann</x:me>");
  ASSERT_TRUE(f.ls->Refresh(token, std::nullopt, &d).ok());
  EXPECT_EQ(d.duration, std::nullopt);
  EXPECT_EQ(d.depth, kZero);
}

TEST_P(LockContract, UnknownTokens) {
  Fixture f;
  std::string token = f.mustCreate("/a");
  LockDetails d;
  for (std::string bad :
       {std::string(""), "0" + token, "+" + token, token + " ", "<" + token + ">", std::string("1"),
        std::string("99999999999999999999999"), std::string("abc")}) {
    EXPECT_TRUE(isNoSuchLock(f.ls->Refresh(bad, 5, &d))) << bad;
    EXPECT_TRUE(isNoSuchLock(f.ls->Unlock(bad))) << bad;
  }
  EXPECT_TRUE(f.ls->Unlock(token).ok());
  EXPECT_TRUE(isNoSuchLock(f.ls->Unlock(token)));
  EXPECT_TRUE(isNoSuchLock(f.ls->Refresh(token, 5, &d)));
  // The root is free again.
  EXPECT_TRUE(f.create("/a").ok());
}

TEST_P(LockContract, RemovedLocksNoLongerConflict) {
  Fixture f;
  // Unlocked: neither its root nor what lay below it is refused any more.
  std::string a = f.mustCreate("/a", kInf);
  std::string b = f.mustCreate("/b", kInf, 5);
  ASSERT_TRUE(f.ls->Unlock(a).ok());
  EXPECT_TRUE(f.create("/a/x").ok());
  EXPECT_TRUE(f.create("/a").ok());
  // Expired: the same.
  f.advance(5s);
  EXPECT_TRUE(f.create("/b/x", kInf).ok());
  EXPECT_TRUE(f.create("/b").ok());
  EXPECT_TRUE(isLocked(f.create("/b/x/y")));
}

TEST_P(LockContract, Cover) {
  struct Case {
    const char* root;
    LockDepth depth;
    const char* name;
    bool covered;
  } cases[] = {
      {"/a", kZero, "/a", true},      {"/a", kZero, "/a/", true},
      {"/a", kZero, "a", true},       {"/a", kZero, "/a/b", false},
      {"/a", kInf, "/a/b", true},     {"/a", kInf, "/a/b/c", true},
      {"/a", kInf, "a//b/./c", true}, {"/a", kInf, "/ab", false},
      {"/a", kInf, "/a-b", false},    {"/a", kInf, "/", false},
      {"/a/b", kInf, "/a", false},    {"/a", kInf, "/a/b/../../c", false},
      {"/", kInf, "/", true},         {"/", kInf, "/x/y", true},
      {"/", kZero, "/", true},        {"/", kZero, "/x", false},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::string token = f.mustCreate(c.root, c.depth);
    webdav::Hold hold;
    platform::Error err = f.confirm(c.name, std::nullopt, {token}, &hold);
    EXPECT_EQ(err.ok(), c.covered) << c.root << " " << c.name << ": " << err.Text();
    if (!err.ok()) {
      EXPECT_TRUE(isNotConfirmed(err)) << c.root << " " << c.name;
    }
    // As the destination, the same answer.
    hold.Release();
    EXPECT_EQ(f.confirm(std::nullopt, c.name, {token}, &hold).ok(), c.covered)
        << c.root << " " << c.name;
  }
}

TEST_P(LockContract, ConfirmTriesTokensInOrderPerName) {
  Fixture f;
  std::string a = f.mustCreate("/a", kInf);
  std::string b = f.mustCreate("/b", kInf);
  std::string c = f.mustCreate("/c", kInf);
  webdav::Hold hold;
  // /a/x is covered by a only, /b/y by b only; unknown tokens are skipped.
  ASSERT_TRUE(f.confirm("/a/x", "/b/y", {"1", c, b, "zz", a}, &hold).ok());
  EXPECT_TRUE(isLocked(f.probe(a)));
  EXPECT_TRUE(isLocked(f.probe(b)));
  EXPECT_TRUE(f.probe(c).ok());
  hold.Release();
  EXPECT_TRUE(f.probe(a).ok());
  EXPECT_TRUE(f.probe(b).ok());
}

TEST_P(LockContract, ConfirmOneLockForBothNames) {
  Fixture f;
  std::string a = f.mustCreate("/a", kInf);
  std::string inner = f.mustCreate("/b/x", kZero);
  webdav::Hold hold;
  ASSERT_TRUE(f.confirm("/a/x", "/a/y", {a}, &hold).ok());
  EXPECT_TRUE(isLocked(f.probe(a)));
  // Held once, so one release frees it.
  hold.Release();
  EXPECT_TRUE(f.probe(a).ok());
  // The first token that covers wins for each name: a covers /a/z, so the
  // lock on /b/x is held only for the second name.
  ASSERT_TRUE(f.confirm("/a/z", "/b/x", {inner, a}, &hold).ok());
  EXPECT_TRUE(isLocked(f.probe(a)));
  EXPECT_TRUE(isLocked(f.probe(inner)));
}

TEST_P(LockContract, ConfirmRefusalHoldsNothing) {
  Fixture f;
  std::string a = f.mustCreate("/a", kInf);
  std::string b = f.mustCreate("/b");
  webdav::Hold hold;
  // The source is covered; the destination is locked, and the list does
  // not name its lock.
  EXPECT_TRUE(isNotConfirmed(f.confirm("/a/x", "/b", {a}, &hold)));
  EXPECT_TRUE(f.probe(a).ok());
  EXPECT_TRUE(isNotConfirmed(f.confirm("/a/x", std::nullopt, {}, &hold)));
  EXPECT_TRUE(isNotConfirmed(f.confirm("/a/x", std::nullopt, {"0" + a}, &hold)));
  // A destination without its own resource must be covered, locked or not.
  EXPECT_TRUE(isNotConfirmed(f.confirm(std::nullopt, "/c", {a}, &hold)));
  EXPECT_TRUE(f.probe(b).ok());
  // Nothing to cover asks nothing of the tokens.
  EXPECT_TRUE(f.confirm(std::nullopt, std::nullopt, {}, &hold).ok());
  EXPECT_TRUE(f.probe(a).ok());
}

TEST_P(LockContract, HeldLocks) {
  Fixture f;
  std::string a = f.mustCreate("/a", kInf);
  std::optional<webdav::Hold> hold(std::in_place);
  ASSERT_TRUE(f.confirm("/a/x", std::nullopt, {a}, &*hold).ok());
  // Another request naming it is not confirmed by it.
  webdav::Hold other;
  EXPECT_TRUE(isNotConfirmed(f.confirm("/a/x", std::nullopt, {a}, &other)));
  EXPECT_TRUE(isNotConfirmed(f.confirm("/a", std::nullopt, {a}, &other)));
  // Refresh and unlock are refused; the lock still stands in the way.
  LockDetails d;
  EXPECT_TRUE(isLocked(f.ls->Refresh(a, 5, &d)));
  EXPECT_TRUE(isLocked(f.ls->Unlock(a)));
  EXPECT_TRUE(isLocked(f.create("/a/y")));
  // Destroying the Hold releases it.
  hold.reset();
  EXPECT_TRUE(f.confirm("/a/x", std::nullopt, {a}, &other).ok());
  // Replacing a Hold releases what it held.
  std::string b = f.mustCreate("/b");
  ASSERT_TRUE(f.confirm("/b", std::nullopt, {b}, &other).ok());
  EXPECT_TRUE(isLocked(f.probe(b)));
  EXPECT_TRUE(f.ls->Unlock(a).ok());
  // A refused confirmation leaves the Hold as it was.
  EXPECT_TRUE(isNotConfirmed(f.confirm("/c", std::nullopt, {b}, &other)));
  EXPECT_TRUE(isLocked(f.probe(b)));
  other.Release();
  EXPECT_TRUE(f.ls->Unlock(b).ok());
}

TEST_P(LockContract, HoldMayOutliveTheManager) {
  webdav::Hold hold;
  {
    Fixture f;
    std::string a = f.mustCreate("/a");
    ASSERT_TRUE(f.confirm("/a", std::nullopt, {a}, &hold).ok());
    EXPECT_TRUE(isLocked(f.ls->Unlock(a)));
  }
  // The release works on state the Hold keeps alive (a fault here shows
  // under the sanitizers).
  hold.Release();
}

TEST_P(LockContract, ExpiryAtTheExpiryTime) {
  Fixture f;
  std::string a = f.mustCreate("/a", kZero, 10);
  f.advance(10s - 1ns);
  EXPECT_TRUE(isLocked(f.create("/a")));
  f.advance(1ns);
  // Expiry time equal to now: ended, before the new lock is looked at.
  std::string again = f.mustCreate("/a", kZero, 10);
  EXPECT_TRUE(isNoSuchLock(f.ls->Unlock(a)));
  EXPECT_NE(again, a);
}

TEST_P(LockContract, ExpiryPurgedByEveryOperation) {
  // Each operation must purge before it looks: a lock that has just ended
  // is met by none of them.
  for (int op = 0; op < 4; ++op) {
    Fixture f;
    std::string a = f.mustCreate("/a", kInf, 3);
    f.advance(3s);
    webdav::Hold hold;
    LockDetails d;
    switch (op) {
      case 0:
        EXPECT_TRUE(f.create("/a/x").ok());
        break;
      case 1:
        EXPECT_TRUE(isNoSuchLock(f.ls->Refresh(a, 60, &d)));
        break;
      case 2:
        EXPECT_TRUE(isNoSuchLock(f.ls->Unlock(a)));
        break;
      case 3:
        EXPECT_TRUE(isNotConfirmed(f.confirm("/a", std::nullopt, {a}, &hold)));
        break;
    }
  }
}

TEST_P(LockContract, ExpiryEarliestFirstAndRefreshRestarts) {
  Fixture f;
  std::string a = f.mustCreate("/a", kZero, 5);
  std::string b = f.mustCreate("/b", kZero, 20);
  std::string c = f.mustCreate("/c", kZero, 10);
  std::string forever = f.mustCreate("/d");
  f.advance(8s);
  LockDetails d;
  // a has ended; c is refreshed at 8 s for 10 s more.
  EXPECT_TRUE(isNoSuchLock(f.ls->Refresh(a, 10, &d)));
  ASSERT_TRUE(f.ls->Refresh(c, 10, &d).ok());
  f.advance(10s - 1ns);  // 18 s less 1 ns
  EXPECT_TRUE(isLocked(f.create("/c")));
  EXPECT_TRUE(isLocked(f.create("/b")));
  f.advance(1ns);  // 18 s: c ends, b has 2 s left
  EXPECT_TRUE(f.create("/c").ok());
  EXPECT_TRUE(isLocked(f.create("/b")));
  f.advance(2s);
  EXPECT_TRUE(f.create("/b").ok());
  // No duration: no end.
  f.advance(std::chrono::hours(24 * 365 * 50));
  EXPECT_TRUE(isLocked(f.create("/d")));
  // A refresh without duration takes a lock's expiry away.
  std::string e = f.mustCreate("/e", kZero, 1);
  ASSERT_TRUE(f.ls->Refresh(e, std::nullopt, &d).ok());
  f.advance(10s);
  EXPECT_TRUE(f.probe(e).ok());
  EXPECT_TRUE(f.probe(forever).ok());
}

TEST_P(LockContract, SecondZero) {
  Fixture f;
  std::string a;
  // Made and answered like any other lock ...
  ASSERT_TRUE(f.create("/a", kInf, 0, &a).ok());
  EXPECT_TRUE(wellFormed(a)) << a;
  // ... and gone for the next operation, even at the same instant.
  EXPECT_TRUE(isNoSuchLock(f.ls->Unlock(a)));
  EXPECT_TRUE(f.create("/a/b").ok());
  // Likewise a refresh to zero.
  std::string b = f.mustCreate("/b");
  LockDetails d;
  ASSERT_TRUE(f.ls->Refresh(b, 0, &d).ok());
  EXPECT_EQ(d.duration, LockDuration(0));
  EXPECT_TRUE(isNoSuchLock(f.probe(b)));
}

TEST_P(LockContract, LongDurationsDoNotOverflow) {
  {
    Fixture f;
    std::string a = f.mustCreate("/a", kZero, 4294967295);
    f.advance(4294967295s - 1ns);
    EXPECT_TRUE(isLocked(f.create("/a")));
    f.advance(1ns);
    EXPECT_TRUE(f.create("/a").ok());
  }
  // Near the end of the clock's range the expiry is clamped, never wrapped
  // round into the past.
  Fixture f;
  *f.now = platform::Time::max() - 10s;
  f.mustCreate("/a", kZero, 4294967295);
  f.mustCreate("/b", kZero, UINT64_MAX);
  f.advance(5s);
  EXPECT_TRUE(isLocked(f.create("/a")));
  EXPECT_TRUE(isLocked(f.create("/b")));
}

TEST_P(LockContract, HeldLocksDoNotExpireUntilReleased) {
  Fixture f;
  std::string a = f.mustCreate("/a", kInf, 10);
  webdav::Hold hold;
  ASSERT_TRUE(f.confirm("/a/x", std::nullopt, {a}, &hold).ok());
  f.advance(60s);
  LockDetails d;
  // Still there, and held.
  EXPECT_TRUE(isLocked(f.ls->Refresh(a, 10, &d)));
  EXPECT_TRUE(isLocked(f.ls->Unlock(a)));
  EXPECT_TRUE(isLocked(f.create("/a/y")));
  hold.Release();
  // Its expiry passed meanwhile: it ends at the next operation.
  EXPECT_TRUE(isNoSuchLock(f.ls->Unlock(a)));
  EXPECT_TRUE(f.create("/a/y").ok());

  // Released before its expiry: it keeps its own expiry time.
  std::string b = f.mustCreate("/b", kZero, 10);
  ASSERT_TRUE(f.confirm("/b", std::nullopt, {b}, &hold).ok());
  f.advance(4s);
  hold.Release();
  f.advance(6s - 1ns);
  EXPECT_TRUE(isLocked(f.create("/b")));
  f.advance(1ns);
  EXPECT_TRUE(f.create("/b").ok());
}

// A claim of changes alone: no If header.
webdav::Claim changesClaim(std::vector<webdav::Change> changes) {
  webdav::Claim c;
  c.changes = std::move(changes);
  return c;
}

// Discovery: the lock over a path (conflicts leave at most one), its own
// or a depth-infinity one of an ancestor, with its time left rounded up,
// and never a temporary lock of lock confirmation.
TEST_P(LockContract, CoveringReportsTheLockOverAPath) {
  Fixture f;
  std::string top = f.mustCreate("/disk/x", kInf, 100);
  std::string own = f.mustCreate("/disk/a/b/c.txt", kZero, std::nullopt);
  std::string folder = f.mustCreate("/disk/a/b", kZero, 30);  // covers b alone
  // A request in progress on d.txt, which holds a temporary lock there.
  webdav::Hold hold;
  ASSERT_TRUE(f.ls->Confirm(changesClaim({{"/disk/a/b/d.txt", false}}), &hold).ok());
  f.advance(1500ms);

  auto covering = [&](std::string_view path) {
    std::vector<std::string> out;
    for (const webdav::ActiveLock& a : f.ls->Covering(path))
      out.push_back(a.details.root + " " + a.token + " " +
                    (a.remaining ? std::to_string(*a.remaining) : "none"));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(covering("/disk/a/b/c.txt"), V{"/disk/a/b/c.txt " + own + " none"});
  EXPECT_EQ(covering("disk/a/b/c.txt/"), covering("/disk/a/b/c.txt"));  // normalised
  EXPECT_EQ(covering("/disk/a/b"), V{"/disk/a/b " + folder + " 29"});
  EXPECT_EQ(covering("/disk/a/b/d.txt"), V{});
  EXPECT_EQ(covering("/disk/x/deep/down"), V{"/disk/x " + top + " 99"});
  EXPECT_EQ(covering("/disk/x"), V{"/disk/x " + top + " 99"});
  EXPECT_EQ(covering("/disk/xy"), V{});

  // Past its time a lock is gone from discovery too.
  f.advance(99s);
  EXPECT_EQ(covering("/disk/x/deep/down"), V{});
  EXPECT_EQ(covering("/disk/a/b/c.txt"), V{"/disk/a/b/c.txt " + own + " none"});
}

// A listing's locks in one query: for the folder and each member what
// Covering gives (own locks, one from above with depth infinity, never a
// temporary one nor one deeper down), and nothing for other paths.
TEST_P(LockContract, AListingAnswersForTheFolderAndEachMemberAsCoveringDoes) {
  Fixture f;
  std::string top = f.mustCreate("/disk/x", kInf, 100);
  f.mustCreate("/disk/a/c.txt", kZero, std::nullopt);
  f.mustCreate("/disk/a/b-x", kZero, 30);
  f.mustCreate("/disk/a/sub/deep", kInf, 30);  // below a member: not the member's
  f.mustCreate("/disk/a", kZero, 10);          // the folder's own: covers it alone
  f.mustCreate("/disk/ab", kZero, 10);         // beside the folder
  webdav::Hold hold;
  ASSERT_TRUE(f.ls->Confirm(changesClaim({{"/disk/a/d.txt", false}}), &hold).ok());
  f.advance(1500ms);

  auto text = [](const std::vector<webdav::ActiveLock>& locks) {
    std::vector<std::string> out;
    for (const webdav::ActiveLock& a : locks)
      out.push_back(a.details.root + " " + a.token + " " +
                    (a.remaining ? std::to_string(*a.remaining) : "none") + " " +
                    (a.details.depth == kInf ? "i" : "0") + " " + a.details.owner);
    return out;
  };
  const struct {
    std::string folder;
    std::vector<std::string> entries;  // the folder, then its members
    size_t members;                    // locks rooted at members
  } cases[] = {
      {"/disk/a",
       {"/disk/a", "/disk/a/c.txt", "/disk/a/b-x", "/disk/a/sub", "/disk/a/d.txt", "/disk/a/none"},
       2},
      {"disk/x/", {"/disk/x", "/disk/x/one", "/disk/x/two/"}, 0},
      {"/disk", {"/disk", "/disk/a", "/disk/ab", "/disk/x", "/disk/y"}, 3},
      {"/", {"/", "/disk"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const webdav::ListingLocks listing = f.ls->CoveringListing(c.folder);
    EXPECT_EQ(listing.members.size(), c.members);
    for (const std::string& e : c.entries) {
      const auto found = listing.Of(e);
      ASSERT_TRUE(found.has_value()) << e;
      EXPECT_EQ(text(*found), text(f.ls->Covering(e))) << e;
    }
  }
  const webdav::ListingLocks a = f.ls->CoveringListing("/disk/a");
  EXPECT_EQ(a.temporary, std::vector<std::string>{"/disk/a/d.txt"});
  for (const char* other : {"/disk/a/sub/deep", "/disk/ab", "/disk", "/disk/ab/c", "/"})
    EXPECT_FALSE(a.Of(other).has_value()) << other;
  const auto x = f.ls->CoveringListing("/disk/x").Of("/disk/x/one");
  ASSERT_TRUE(x.has_value());
  ASSERT_EQ(x->size(), 1u);
  EXPECT_EQ((*x)[0].token, top);
  EXPECT_EQ((*x)[0].remaining, LockDuration(99));

  // Past their time, locks are gone from a listing too.
  f.advance(30s);
  const webdav::ListingLocks later = f.ls->CoveringListing("/disk/a");
  EXPECT_EQ(later.members.size(), 1u);
  EXPECT_EQ(text(*later.Of("/disk/a/b-x")), std::vector<std::string>{});
  EXPECT_EQ(text(*later.Of("/disk/a")), std::vector<std::string>{});
}

TEST_P(LockContract, CoveringReportsALockOnTheRoot) {
  Fixture f;
  std::string root = f.mustCreate("/", kInf, 5);
  auto found = f.ls->Covering("/disk/x");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].details.root, "/");
  EXPECT_EQ(found[0].token, root);
  EXPECT_EQ(found[0].remaining, LockDuration(5));
  EXPECT_EQ(found[0].details.depth, kInf);
}

TEST_P(LockContract, EndBelowEndsEveryLockAtOrBelowButTheHeld) {
  Fixture f;
  std::string top = f.mustCreate("/s", kZero);
  std::string member = f.mustCreate("/s/a", kZero, 60);
  std::string deep = f.mustCreate("/s/b/c", kInf);
  std::string sibling = f.mustCreate("/s-x", kZero);
  std::string other = f.mustCreate("/t", kInf);
  std::string held = f.mustCreate("/s/h", kZero);
  webdav::Hold holding, writing;
  ASSERT_TRUE(f.ls->Confirm(listClaim("/s/h", std::nullopt, {held}), &holding).ok());
  ASSERT_TRUE(f.ls->Confirm(changesClaim({{"/s/w", false}}), &writing).ok());
  f.ls->EndBelow("s//");
  for (const std::string& gone : {top, member, deep})
    EXPECT_TRUE(isNoSuchLock(f.probe(gone))) << gone;
  EXPECT_TRUE(f.probe(sibling).ok());
  EXPECT_TRUE(f.probe(other).ok());
  // What running requests hold stays until they end.
  EXPECT_TRUE(isLocked(f.probe(held)));
  EXPECT_TRUE(isLocked(f.create("/s/w")));
  holding.Release();
  writing.Release();
  EXPECT_TRUE(f.probe(held).ok());
  EXPECT_TRUE(f.create("/s/w").ok());
  EXPECT_TRUE(f.create("/s/a").ok());
  // The root ends everything.
  f.ls->EndBelow("/");
  EXPECT_TRUE(isNoSuchLock(f.probe(other)));
  EXPECT_TRUE(f.create("/", kInf).ok());
}

TEST_P(LockContract, ChangesNeedTheTokenOfWhatIsLocked) {
  struct Existing {
    const char* root;
    LockDepth depth;
  };
  struct Case {
    const char* what;
    std::vector<Existing> existing;  // token i is the i-th of these
    bool hasIf;
    std::vector<size_t> named;  // submitted tokens, as indexes into existing
    std::vector<webdav::Change> changes;
    bool ok;
  } cases[] = {
      {"nothing locked, no If", {}, false, {}, {{"/a", false}}, true},
      {"the resource itself", {{"/a", kZero}}, false, {}, {{"/a", false}}, false},
      {"below a depth-infinity lock", {{"/a", kInf}}, false, {}, {{"/a/b", false}}, false},
      {"below a depth-zero lock", {{"/a", kZero}}, false, {}, {{"/a/b", false}}, true},
      {"a member, without members", {{"/a/b", kZero}}, false, {}, {{"/a", false}}, true},
      {"a member, with members", {{"/a/b/c", kZero}}, false, {}, {{"/a", true}}, false},
      {"a sibling sharing a prefix", {{"/ab", kZero}}, false, {}, {{"/a", true}}, true},
      {"anything, with members of /", {{"/x", kZero}}, false, {}, {{"/", true}}, false},
      {"the destination", {{"/d", kZero}}, false, {}, {{"/s", true}, {"/d", false}}, false},
      {"a member named", {{"/a/b", kZero}, {"/m", kZero}}, true, {1, 0}, {{"/a", true}}, true},
      {"one member of two named",
       {{"/a/b", kZero}, {"/a/c", kZero}, {"/m", kZero}},
       true,
       {2, 0},
       {{"/a", true}},
       false},
      {"the resource named", {{"/a", kZero}, {"/m", kZero}}, true, {1, 0}, {{"/a", false}}, true},
      {"another resource named",
       {{"/a", kZero}, {"/m", kZero}, {"/n", kZero}},
       true,
       {1, 2},
       {{"/a", false}},
       false},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::vector<std::string> tokens;
    for (const Existing& e : c.existing) tokens.push_back(f.mustCreate(e.root, e.depth));
    webdav::Claim claim = changesClaim(c.changes);
    claim.hasIf = c.hasIf;
    if (c.hasIf) {
      // The first list is the one confirmed (it speaks of its own lock);
      // the second only submits the rest.
      claim.lists.push_back({"/m", {tokens[c.named[0]]}});
      std::vector<std::string> rest;
      for (size_t i = 1; i < c.named.size(); ++i) rest.push_back(tokens[c.named[i]]);
      claim.lists.push_back({"/elsewhere", rest});
    }
    webdav::Hold hold;
    platform::Error err = f.ls->Confirm(claim, &hold);
    EXPECT_EQ(err.ok(), c.ok) << c.what << ": " << err.Text();
    if (!c.ok) {
      EXPECT_TRUE(isLocked(err)) << c.what;
    }
    // Every lock named here is needed by the request: held after a success,
    // free after a refusal.
    for (size_t i : c.named)
      EXPECT_EQ(isLocked(f.probe(tokens[i])), c.ok) << c.what << " token " << i;
    hold.Release();
    for (const std::string& t : tokens) EXPECT_TRUE(f.probe(t).ok()) << c.what;
  }
}

TEST_P(LockContract, TemporaryLocksStandForTheRequest) {
  Fixture f;
  webdav::Hold hold;
  ASSERT_TRUE(f.ls->Confirm(changesClaim({{"/s", true}, {"/d", false}}), &hold).ok());
  // Both are locked against others until the release.
  EXPECT_TRUE(isLocked(f.create("/s")));
  EXPECT_TRUE(isLocked(f.create("/d")));
  webdav::Hold other;
  EXPECT_TRUE(isLocked(f.ls->Confirm(changesClaim({{"/d", false}}), &other)));
  hold.Release();
  EXPECT_TRUE(f.create("/s").ok());
  EXPECT_TRUE(f.create("/d").ok());
}

TEST(MemLS, TemporaryLocksAreNumberedFromTheCounter) {
  current = Impl::Memory;
  Fixture f;
  webdav::Hold hold;
  ASSERT_TRUE(f.ls->Confirm(changesClaim({{"/s", true}, {"/d", false}}), &hold).ok());
  // Source first; a client cannot reach one by its number.
  EXPECT_TRUE(isLocked(f.ls->Unlock("1704067202")));
  hold.Release();
  EXPECT_EQ(f.mustCreate("/s"), "1704067203");

  // A refusal further on still uses up the number of a free source.
  Fixture g;
  g.mustCreate("/d");  // ...201
  EXPECT_TRUE(isLocked(g.ls->Confirm(changesClaim({{"/s", false}, {"/d", false}}), &hold)));
  EXPECT_EQ(g.mustCreate("/x"), "1704067203");
  EXPECT_TRUE(g.create("/s").ok());
}

TEST_P(LockContract, ADestinationAnswersToTheListOnlyWhenLocked) {
  Fixture f;
  std::string src = f.mustCreate("/s");
  std::string other = f.mustCreate("/taken");
  webdav::Hold hold;
  // Not locked: the source's list alone confirms, and the destination gets
  // a temporary lock.
  webdav::Claim move = listClaim("/s", "/free", {src});
  move.changes = {{"/s", true}, {"/free", false}};
  ASSERT_TRUE(f.ls->Confirm(move, &hold).ok());
  EXPECT_TRUE(isLocked(f.create("/free")));
  hold.Release();
  // Locked by a lock the list does not name: not confirmed, even when
  // another list submits its token.
  webdav::Claim onto = listClaim("/s", "/taken", {src});
  onto.lists.push_back({"/elsewhere", {other}});
  EXPECT_TRUE(isNotConfirmed(f.ls->Confirm(onto, &hold)));
  // Named by the same list: both held.
  ASSERT_TRUE(f.ls->Confirm(listClaim("/s", "/taken", {src, other}), &hold).ok());
  EXPECT_TRUE(isLocked(f.probe(src)));
  EXPECT_TRUE(isLocked(f.probe(other)));
}

TEST_P(LockContract, AHeldLockStopsAChangeEvenWhenSubmitted) {
  Fixture f;
  std::string a = f.mustCreate("/a");
  std::string m = f.mustCreate("/m");
  webdav::Hold first;
  ASSERT_TRUE(f.ls->Confirm(listClaim("/a", std::nullopt, {a}), &first).ok());
  webdav::Claim claim = listClaim("/m", std::nullopt, {m, a});
  claim.changes = {{"/a", false}};
  webdav::Hold second;
  EXPECT_TRUE(isLocked(f.ls->Confirm(claim, &second)));
  EXPECT_TRUE(isLocked(f.probe(a)));
  EXPECT_TRUE(f.probe(m).ok());
  first.Release();
  EXPECT_TRUE(f.ls->Confirm(claim, &second).ok());
}

TEST_P(LockContract, RemovedResourcesEndTheirLocks) {
  Fixture f;
  std::string top = f.mustCreate("/top", kZero);
  std::string dir = f.mustCreate("/top/dir", kInf, 60);
  std::string aside = f.mustCreate("/top/dir-b", kZero);
  std::string inner = f.mustCreate("/a/b/c", kZero);
  std::string outer = f.mustCreate("/a", kZero);
  webdav::Hold hold;
  webdav::Claim claim = listClaim("/top/dir", std::nullopt, {dir, top, aside});
  claim.changes = {{"/top/dir", true}};
  ASSERT_TRUE(f.ls->Confirm(claim, &hold).ok());
  hold.EndLocksAt("/top/dir/");
  hold.Release();
  // The lock rooted at the removed folder ends; its parent's and a
  // sibling's stay.
  EXPECT_TRUE(isNoSuchLock(f.probe(dir)));
  EXPECT_TRUE(f.probe(top).ok());
  EXPECT_TRUE(f.probe(aside).ok());
  EXPECT_TRUE(f.create("/top/dir").ok());

  // Members' locks end with their collection; only held locks are ended.
  claim = listClaim("/a/b/c", std::nullopt, {inner});
  claim.changes = {{"/a/b", true}};
  ASSERT_TRUE(f.ls->Confirm(claim, &hold).ok());
  hold.EndLocksAt("/a/b");
  hold.EndLocksAt("/a");
  hold.Release();
  EXPECT_TRUE(isNoSuchLock(f.probe(inner)));
  EXPECT_TRUE(f.probe(outer).ok());
  // A Hold released without EndLocksAt ends nothing.
  ASSERT_TRUE(f.ls->Confirm(listClaim("/a", std::nullopt, {outer}), &hold).ok());
  hold.Release();
  EXPECT_TRUE(f.probe(outer).ok());
}

TEST_P(LockContract, Limits) {
  auto now = std::make_shared<platform::Time>(kStart);
  webdav::LockLimits limits;
  limits.maxLocks = 3;
  limits.maxOwnerBytes = 10;
  auto ls = makeManager([now] { return *now; }, limits);
  EXPECT_EQ(ls->Limits().maxLocks, 3u);
  std::string t1, t2, t3, t4;
  EXPECT_TRUE(ls->Create({"/a", kZero, std::nullopt, std::string(10, 'o')}, &t1).ok());
  EXPECT_TRUE(platform::Is(ls->Create({"/b", kZero, std::nullopt, std::string(11, 'o')}, &t2),
                           webdav::kOwnerTooLarge));
  EXPECT_TRUE(ls->Create({"/b", kZero, 5, ""}, &t2).ok());
  EXPECT_TRUE(ls->Create({"/c", kZero, std::nullopt, ""}, &t3).ok());
  platform::Error full = ls->Create({"/d", kZero, std::nullopt, ""}, &t4);
  EXPECT_TRUE(platform::Is(full, webdav::kTooManyLocks));
  EXPECT_EQ(full.Text(), "webdav: too many locks");
  // A conflict is still told as such when full.
  EXPECT_TRUE(isLocked(ls->Create({"/a", kZero, std::nullopt, ""}, &t4)));
  // Temporary locks do not count: a full store refuses no write.
  webdav::Hold hold;
  EXPECT_TRUE(ls->Confirm(changesClaim({{"/w", false}, {"/v", false}}), &hold).ok());
  hold.Release();
  // Room comes back when a lock is removed or ends.
  ASSERT_TRUE(ls->Unlock(t3).ok());
  EXPECT_TRUE(ls->Create({"/d", kZero, std::nullopt, ""}, &t4).ok());
  EXPECT_TRUE(
      platform::Is(ls->Create({"/e", kZero, std::nullopt, ""}, &t3), webdav::kTooManyLocks));
  *now += 5s;
  EXPECT_TRUE(ls->Create({"/e", kZero, std::nullopt, ""}, &t3).ok());
}

TEST(LockSystem, GrantedDuration) {
  struct Case {
    LockDuration asked, max, granted;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {5, std::nullopt, 5},
      {std::nullopt, 600, 600},
      {599, 600, 599},
      {600, 600, 600},
      {601, 600, 600},
      {4294967295, 600, 600},
      {0, 600, 0},
  };
  for (const Case& c : cases) {
    webdav::LockLimits limits;
    limits.maxTimeout = c.max;
    EXPECT_EQ(webdav::GrantedDuration(c.asked, limits), c.granted)
        << c.asked.value_or(-1) << " under " << c.max.value_or(-1);
  }
}

TEST(MemLS, LocksOutliveTheStoreBeingMadeAfresh) {
  current = Impl::Memory;
  // Enough locks end at once that the survivors move to a fresh store:
  // each must still be there, with its record, cover, expiry and hold.
  Fixture f;
  for (int i = 0; i < 6000; ++i)
    f.mustCreate("/flood/f" + std::to_string(i), kZero, i % 2 ? 10 : 20);
  std::string kept;
  ASSERT_TRUE(f.ls->Create({"/kept", kInf, 30, "<o>someone with a long name</o>"}, &kept).ok());
  std::string held = f.mustCreate("/held", kZero, 10);
  std::string forever = f.mustCreate("/forever", kInf);
  webdav::Hold hold;
  ASSERT_TRUE(f.ls->Confirm(listClaim("/held", std::nullopt, {held}), &hold).ok());
  f.advance(10s);
  EXPECT_TRUE(f.create("/flood/f1").ok());  // ended
  f.advance(10s);
  EXPECT_TRUE(f.create("/flood/f2").ok());  // ended; the store is made afresh
  EXPECT_TRUE(isLocked(f.create("/flood/f1")));
  EXPECT_TRUE(isLocked(f.create("/kept/x")));
  EXPECT_TRUE(isLocked(f.create("/forever/y/z")));
  LockDetails d;
  ASSERT_TRUE(f.ls->Refresh(kept, 30, &d).ok());
  EXPECT_EQ(d.root, "/kept");
  EXPECT_EQ(d.owner, "<o>someone with a long name</o>");
  // The held lock did not end while held, and ends at its release.
  EXPECT_TRUE(isLocked(f.ls->Unlock(held)));
  hold.Release();
  EXPECT_TRUE(isNoSuchLock(f.ls->Unlock(held)));
  // Room counts only what is left.
  EXPECT_TRUE(f.ls->Unlock(forever).ok());
  EXPECT_TRUE(f.ls->Unlock(kept).ok());
  f.advance(60s);
  EXPECT_TRUE(f.create("/kept").ok());
}

TEST(MemLS, UnlockingMostLocksMakesTheStoreAfresh) {
  current = Impl::Memory;
  Fixture f;
  std::vector<std::string> tokens;
  for (int i = 0; i < 5000; ++i) tokens.push_back(f.mustCreate("/u/f" + std::to_string(i)));
  std::string deep = f.mustCreate("/deep", kInf);
  webdav::Hold hold;
  ASSERT_TRUE(f.ls->Confirm(listClaim("/deep/x", std::nullopt, {deep}), &hold).ok());
  // Past three quarters gone, each later Unlock may move the rest.
  for (int i = 0; i < 4500; ++i) ASSERT_TRUE(f.ls->Unlock(tokens[i]).ok()) << i;
  for (int i = 4500; i < 5000; ++i) EXPECT_TRUE(isLocked(f.create("/u/f" + std::to_string(i))));
  EXPECT_TRUE(f.create("/u/f0").ok());
  EXPECT_TRUE(isLocked(f.ls->Unlock(deep)));
  hold.Release();
  EXPECT_TRUE(f.ls->Unlock(deep).ok());
  for (int i = 4500; i < 5000; ++i) EXPECT_TRUE(f.ls->Unlock(tokens[i]).ok()) << i;
}

// Runs rounds of work on `threads` threads started together; setup(round)
// runs before each round and check(round) after every thread's work in it.
void race(int threads, int rounds, const std::function<void(int)>& setup,
          const std::function<void(int round, int thread)>& work,
          const std::function<void(int)>& check) {
  std::barrier sync(threads + 1);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        sync.arrive_and_wait();
        work(r, t);
        sync.arrive_and_wait();
      }
    });
  }
  for (int r = 0; r < rounds; ++r) {
    setup(r);
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    check(r);
  }
  for (std::thread& t : pool) t.join();
}

constexpr int kThreads = 16;
constexpr int kRounds = 500;

// The successes among results; every other one must be refused as
// refusal says.
int countOk(const std::vector<platform::Error>& results,
            bool (*refusal)(const platform::Error&) = isLocked) {
  int n = 0;
  for (const platform::Error& e : results) {
    if (e.ok()) {
      ++n;
    } else {
      EXPECT_TRUE(refusal(e)) << e.Text();
    }
  }
  return n;
}

TEST_P(LockContract, RaceCreateSamePath) {
  auto ls = makeShared();
  std::vector<platform::Error> results(kThreads);
  std::vector<std::string> tokens(kThreads);
  race(
      kThreads, kRounds, [](int) {},
      [&](int r, int t) {
        // Spelt differently by each thread, the same root once cleaned.
        std::string root = "/disk/r" + std::to_string(r) + std::string(t % 3 + 1, '/') + "f";
        results[t] =
            ls->Create(LockDetails{root, t % 2 ? kZero : kInf, std::nullopt, ""}, &tokens[t]);
      },
      [&](int r) { EXPECT_EQ(countOk(results), 1) << "round " << r; });
}

TEST_P(LockContract, RaceFolderAgainstMembers) {
  auto ls = makeShared();
  std::vector<platform::Error> results(kThreads);
  race(
      kThreads, kRounds, [](int) {},
      [&](int r, int t) {
        // Thread 0 locks the folder with depth infinity, the others its
        // members: either the folder alone wins, or every member does.
        std::string folder = "/disk/r" + std::to_string(r);
        std::string root = t == 0 ? folder : folder + "/m" + std::to_string(t);
        std::string token;
        results[t] = ls->Create(LockDetails{root, t == 0 ? kInf : kZero, 60, ""}, &token);
      },
      [&](int r) {
        const int wins = countOk(results);
        if (results[0].ok()) {
          EXPECT_EQ(wins, 1) << "round " << r;
        } else {
          EXPECT_EQ(wins, kThreads - 1) << "round " << r;
        }
      });
}

TEST_P(LockContract, RaceNestedInfinityLocks) {
  auto ls = makeShared();
  std::vector<platform::Error> results(kThreads);
  race(
      kThreads, kRounds, [](int) {},
      [&](int r, int t) {
        // Each thread one level of a chain: any two of them conflict.
        std::string root = "/disk/r" + std::to_string(r);
        for (int i = 0; i < t; ++i) root += "/d";
        std::string token;
        results[t] = ls->Create(LockDetails{root, kInf, std::nullopt, ""}, &token);
      },
      [&](int r) { EXPECT_EQ(countOk(results), 1) << "round " << r; });
}

TEST_P(LockContract, RaceConfirmSameToken) {
  auto ls = makeShared();
  std::vector<platform::Error> results(kThreads);
  std::vector<webdav::Hold> holds(kThreads);
  std::vector<std::string> token(1);
  race(
      kThreads, kRounds,
      [&](int r) {
        ASSERT_TRUE(
            ls->Create(LockDetails{"/disk/c" + std::to_string(r), kInf, 60, ""}, &token[0]).ok());
      },
      [&](int r, int t) {
        results[t] = ls->Confirm(
            listClaim("/disk/c" + std::to_string(r) + "/x", std::nullopt, token), &holds[t]);
      },
      [&](int r) {
        EXPECT_EQ(countOk(results, isNotConfirmed), 1) << "round " << r;
        // Held until released, then free to unlock.
        EXPECT_TRUE(isLocked(ls->Unlock(token[0]))) << "round " << r;
        for (webdav::Hold& h : holds) h.Release();
        EXPECT_TRUE(ls->Unlock(token[0]).ok()) << "round " << r;
      });
}

TEST_P(LockContract, RaceReleaseRacesWithOperations) {
  // Releases from many threads at once, interleaved with refreshes and
  // unlocks of other locks: every lock ends up free and removable.
  auto ls = makeShared();
  std::vector<std::string> tokens(kThreads);
  std::vector<platform::Error> results(kThreads);
  std::vector<webdav::Hold> holds(kThreads);
  race(
      kThreads, kRounds,
      [&](int r) {
        for (int t = 0; t < kThreads; ++t) {
          std::string root = "/disk/h" + std::to_string(r) + "/" + std::to_string(t);
          ASSERT_TRUE(ls->Create(LockDetails{root, kZero, 30, ""}, &tokens[t]).ok());
          ASSERT_TRUE(ls->Confirm(listClaim(root, std::nullopt, {tokens[t]}), &holds[t]).ok());
        }
      },
      [&](int, int t) {
        holds[t].Release();
        LockDetails d;
        // The neighbour's lock may or may not be released yet.
        platform::Error err = ls->Refresh(tokens[(t + 1) % kThreads], 30, &d);
        results[t] = err.ok() || isLocked(err) ? platform::Error() : err;
      },
      [&](int r) {
        EXPECT_EQ(countOk(results), kThreads) << "round " << r;
        for (const std::string& token : tokens) EXPECT_TRUE(ls->Unlock(token).ok()) << r;
      });
}

TEST_P(LockContract, RaceWritesWithoutIfOnOnePath) {
  auto ls = makeShared();
  std::vector<platform::Error> results(kThreads);
  std::vector<webdav::Hold> holds(kThreads);
  race(
      kThreads, kRounds, [](int) {},
      [&](int r, int t) {
        // The temporary lock of each: one writer at a time, the rest 423.
        webdav::Claim claim;
        claim.changes = {{"/disk/w" + std::to_string(r), t % 2 == 0}};
        results[t] = ls->Confirm(claim, &holds[t]);
      },
      [&](int r) {
        EXPECT_EQ(countOk(results), 1) << "round " << r;
        for (webdav::Hold& h : holds) h.Release();
        std::string token;
        EXPECT_TRUE(
            ls->Create(LockDetails{"/disk/w" + std::to_string(r), kInf, std::nullopt, ""}, &token)
                .ok())
            << "round " << r;
      });
}

INSTANTIATE_TEST_SUITE_P(Managers, LockContract, ::testing::ValuesIn(kImpls), implName);

}  // namespace

namespace {

// A lock keeps the user who took it, also when the store moves its locks to
// a fresh one (most of them ended at once), and Refresh and Covering say so.
TEST(MemLS, ALockKeepsItsUser) {
  Fixture f;
  std::string mine, unnamed;
  ASSERT_TRUE(f.ls->Create(LockDetails{"/a/mine", kZero, std::nullopt, "", "alice"}, &mine).ok());
  ASSERT_TRUE(f.ls->Create(LockDetails{"/a/unnamed", kZero, std::nullopt, ""}, &unnamed).ok());
  for (int i = 0; i < 6000; ++i) f.mustCreate("/b/" + std::to_string(i), kZero, 1);
  f.advance(2s);
  std::string user = "?";
  ASSERT_TRUE(f.ls->UserOf(mine, &user));  // purges the 6,000, which rebuilds the store
  EXPECT_EQ(user, "alice");
  ASSERT_TRUE(f.ls->UserOf(unnamed, &user));
  EXPECT_EQ(user, "");
  EXPECT_FALSE(f.ls->UserOf("12345", &user));
  LockDetails d;
  ASSERT_TRUE(f.ls->Refresh(mine, 60, &d).ok());
  EXPECT_EQ(d.user, "alice");
  std::vector<webdav::ActiveLock> covering = f.ls->Covering("/a/mine");
  ASSERT_EQ(covering.size(), 1u);
  EXPECT_EQ(covering[0].details.user, "alice");
}

}  // namespace
