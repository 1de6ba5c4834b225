#include "mod/webdav/redisls.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "mod/webdav/lockroot.h"
#include "mod/webdav/locktoken.h"
#include "mod/webdav/redisls_lua.h"

namespace webdav {

namespace {

// A time as the scripts compare it: 20 digits of nanoseconds since the
// epoch (an instant before it counts as the epoch).
std::string timeText(platform::Time t) {
  int64_t ns = platform::UnixNanos(t);
  std::string digits = std::to_string(ns < 0 ? 0 : ns);
  return std::string(20 - digits.size(), '0') + digits;
}

bool parseSeconds(const std::string& s, uint64_t* v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

platform::Error unavailable(const platform::Error& cause) {
  return platform::Error::New(std::string(kLocksUnavailable.text) + ": " + cause.Text(),
                              kLocksUnavailable);
}

// What a retry must still do: remove a lock, release a hold, or end the
// locks below a path.
struct Leftover {
  enum class Kind { Unlock, Release, EndBelow };
  Kind kind = Kind::Release;
  std::string hold;                // Release
  std::vector<std::string> temps;  // the hold's temporary locks (or those it may have)
  std::vector<std::string> used;   // the locks it holds (or may hold); Unlock: the one lock
  std::vector<std::string> ended;  // paths whose held locks end; EndBelow: the one path
};

// The release script's arguments.
std::vector<std::string> releaseArgs(const Leftover& l) {
  std::vector<std::string> a = {l.hold, std::to_string(l.temps.size())};
  a.insert(a.end(), l.temps.begin(), l.temps.end());
  a.push_back(std::to_string(l.used.size()));
  a.insert(a.end(), l.used.begin(), l.used.end());
  a.insert(a.end(), l.ended.begin(), l.ended.end());
  return a;
}

}  // namespace

// What the manager and its Holds share; it lives as long as either.
struct RedisState {
  explicit RedisState(RedisLSOptions o)
      : opt(std::move(o)),
        client(opt.redis),
        create(std::string(redislua::kPrelude) + std::string(redislua::kCreate)),
        refresh(std::string(redislua::kPrelude) + std::string(redislua::kRefresh)),
        unlock(std::string(redislua::kPrelude) + std::string(redislua::kUnlock)),
        confirm(std::string(redislua::kPrelude) + std::string(redislua::kConfirm)),
        release(std::string(redislua::kPrelude) + std::string(redislua::kRelease)),
        covering(std::string(redislua::kPrelude) + std::string(redislua::kCovering)),
        listing(std::string(redislua::kPrelude) + std::string(redislua::kListing)),
        endBelow(std::string(redislua::kPrelude) + std::string(redislua::kEndBelow)),
        userOf(std::string(redislua::kPrelude) + std::string(redislua::kUserOf)) {
    if (!opt.clock) opt.clock = platform::Now;
    std::string id;
    if (NewUuidToken(&id)) {
      instance = id.substr(kUuidTokenScheme.size());
    } else {
      // Without random bytes: unique enough among the processes of one store.
      instance = "pid" + std::to_string(getpid()) + "-" +
                 std::to_string(platform::UnixNanos(platform::Now()));
    }
  }

  RedisLSOptions opt;
  redis::Client client;
  const redis::Script create, refresh, unlock, confirm, release, covering, listing, endBelow,
      userOf;
  std::string instance;  // this process's id in live:ID, holds and leases
  std::atomic<uint64_t> holds{0};

  std::mutex mu;
  std::vector<Leftover> leftovers;

  std::string leaseMs() const { return std::to_string(opt.lease.count()); }

  // Runs a script with the prefix and the time (now, or the clock's) first;
  // a failure of the connection, or a refusal of the server, in *err.
  redis::Reply run(const redis::Script& s, std::vector<std::string> args, platform::Error* err,
                   std::optional<platform::Time> now = std::nullopt) {
    args.insert(args.begin(), timeText(now ? *now : opt.clock()));
    redis::Reply r = s.Run(client, {opt.prefix}, args, err);
    if (!*err && r.IsError())
      *err = platform::Error::New("redis " + client.options().address.Text() + ": " + r.str);
    return r;
  }

  void leave(Leftover l) {
    std::lock_guard lock(mu);
    leftovers.push_back(std::move(l));
  }

  // Releases a hold; when Redis cannot be told, later.
  void letGo(Leftover l) {
    platform::Error err;
    run(release, releaseArgs(l), &err);
    if (err) leave(std::move(l));
  }

  // Says this process is alive, and retries what failed before.
  void tick() {
    platform::Error err;
    client.Call({"SET", opt.prefix + "live:" + instance, "1", "PX", leaseMs()}, &err);
    if (err) return;
    std::vector<Leftover> todo;
    {
      std::lock_guard lock(mu);
      todo.swap(leftovers);
    }
    std::vector<Leftover> again;
    for (Leftover& l : todo) {
      platform::Error e;
      switch (l.kind) {
        case Leftover::Kind::Unlock:
          run(unlock, {l.used[0]}, &e);
          break;
        case Leftover::Kind::Release:
          run(release, releaseArgs(l), &e);
          break;
        case Leftover::Kind::EndBelow:
          run(endBelow, {l.ended[0]}, &e);
          break;
      }
      if (e) again.push_back(std::move(l));
    }
    std::lock_guard lock(mu);
    for (Leftover& l : again) leftovers.push_back(std::move(l));
  }
};

namespace {

class RedisLS : public LockSystem {
 public:
  explicit RedisLS(RedisLSOptions options)
      : state_(std::make_shared<RedisState>(std::move(options))) {
    ticker_ = std::thread([this] { beat(); });
  }

  ~RedisLS() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    ticker_.join();
  }

  const LockLimits& Limits() const override { return state_->opt.limits; }
  platform::Error Create(const LockDetails& details, std::string* token) override;
  platform::Error Refresh(std::string_view token, LockDuration duration,
                          LockDetails* details) override;
  platform::Error Unlock(std::string_view token) override;
  platform::Error Confirm(const Claim& claim, Hold* hold) override;
  std::vector<ActiveLock> Covering(std::string_view path) override;
  ListingLocks CoveringListing(std::string_view folder) override;
  void EndBelow(std::string_view path) override;
  bool UserOf(std::string_view token, std::string* user) override;

 private:
  void beat() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      lock.unlock();
      state_->tick();
      lock.lock();
      wake_.wait_for(lock, state_->opt.heartbeat, [this] { return stopping_; });
    }
  }

  std::shared_ptr<RedisState> state_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread ticker_;
};

// The reply's first element, or the reply itself when it is a single text.
const std::string& verdict(const redis::Reply& r) {
  static const std::string kNone;
  if (r.type == redis::Reply::Type::Array) return r.elements.empty() ? kNone : r.elements[0].str;
  return r.str;
}

platform::Error RedisLS::Create(const LockDetails& details, std::string* token) {
  RedisState& s = *state_;
  if (details.owner.size() > s.opt.limits.maxOwnerBytes) return platform::Error::Of(kOwnerTooLarge);
  const std::string root = LockRootOf(details.root);
  const platform::Time now = s.opt.clock();
  const std::string exp = details.duration ? timeText(ExpiryAt(now, *details.duration)) : "";
  const std::string dur = details.duration ? std::to_string(*details.duration) : "";
  // A token already in use is drawn again (a clash of random UUIDs is not
  // expected ever; the check costs nothing).
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string t;
    if (!NewUuidToken(&t)) return platform::Error::New("webdav: no random bytes for a lock token");
    platform::Error err;
    redis::Reply r =
        s.run(s.create,
              {t, root, details.depth == LockDepth::Infinity ? "i" : "0", dur, details.owner, exp,
               std::to_string(s.opt.limits.maxLocks), details.user},
              &err, now);
    // It may have been made: the client never learns its token, so it must
    // not stay.
    if (platform::Is(err, redis::kNoReply)) s.leave({Leftover::Kind::Unlock, "", {}, {t}, {}});
    if (err) return unavailable(err);
    const std::string& v = verdict(r);
    if (v == "locked") return platform::Error::Of(kLocked);
    if (v == "full") return platform::Error::Of(kTooManyLocks);
    if (v == "ok") {
      *token = std::move(t);
      return {};
    }
    if (v != "taken") return unavailable(platform::Error::New("unexpected reply " + v));
  }
  return unavailable(platform::Error::New("no unused lock token"));
}

platform::Error RedisLS::Refresh(std::string_view token, LockDuration duration,
                                 LockDetails* details) {
  RedisState& s = *state_;
  const platform::Time now = s.opt.clock();
  const std::string exp = duration ? timeText(ExpiryAt(now, *duration)) : "";
  const std::string dur = duration ? std::to_string(*duration) : "";
  platform::Error err;
  redis::Reply r = s.run(s.refresh, {std::string(token), dur, exp}, &err, now);
  if (err) return unavailable(err);
  const std::string& v = verdict(r);
  if (v == "nosuch") return platform::Error::Of(kNoSuchLock);
  if (v == "locked") return platform::Error::Of(kLocked);
  if (v != "ok" || r.elements.size() != 6)
    return unavailable(platform::Error::New("unexpected reply " + v));
  details->root = r.elements[1].str;
  details->depth = r.elements[2].str == "i" ? LockDepth::Infinity : LockDepth::Zero;
  uint64_t seconds = 0;
  details->duration = parseSeconds(r.elements[3].str, &seconds) ? LockDuration(seconds)
                                                                : LockDuration(std::nullopt);
  details->owner = r.elements[4].str;
  details->user = r.elements[5].str;
  return {};
}

platform::Error RedisLS::Unlock(std::string_view token) {
  RedisState& s = *state_;
  platform::Error err;
  redis::Reply r = s.run(s.unlock, {std::string(token)}, &err);
  if (err) return unavailable(err);
  const std::string& v = verdict(r);
  if (v == "nosuch") return platform::Error::Of(kNoSuchLock);
  if (v == "locked") return platform::Error::Of(kLocked);
  if (v != "ok") return unavailable(platform::Error::New("unexpected reply " + v));
  return {};
}

platform::Error RedisLS::Confirm(const Claim& claim, Hold* hold) {
  RedisState& s = *state_;
  const std::string id = s.instance + ":" + std::to_string(++s.holds);
  std::vector<std::string> args = {id, s.instance, s.leaseMs(), claim.hasIf ? "1" : "0",
                                   claim.destination ? LockRootOf(*claim.destination) : ""};
  // What the hold may come to hold, should the reply not come.
  Leftover maybe{Leftover::Kind::Release, id, {}, {}, {}};
  args.push_back(std::to_string(claim.lists.size()));
  for (const TokenList& l : claim.lists) {
    args.push_back(l.resource ? LockRootOf(*l.resource) : "");
    args.push_back(std::to_string(l.tokens.size()));
    args.insert(args.end(), l.tokens.begin(), l.tokens.end());
    maybe.used.insert(maybe.used.end(), l.tokens.begin(), l.tokens.end());
  }
  args.push_back(std::to_string(claim.changes.size()));
  for (const Change& c : claim.changes) {
    std::string temp;
    if (!NewUuidToken(&temp))
      return platform::Error::New("webdav: no random bytes for a lock token");
    args.push_back(LockRootOf(c.path));
    args.push_back(c.members ? "1" : "0");
    args.push_back(temp);
    maybe.temps.push_back(std::move(temp));
  }
  platform::Error err;
  redis::Reply r = s.run(s.confirm, std::move(args), &err);
  if (platform::Is(err, redis::kNoReply)) s.leave(std::move(maybe));
  if (err) return unavailable(err);
  const std::string& v = verdict(r);
  if (v == "notconfirmed") return platform::Error::Of(kNotConfirmed);
  if (v == "locked") return platform::Error::Of(kLocked);
  uint64_t nUsed = 0;
  if (v != "ok" || r.elements.size() < 2 || r.elements[1].type != redis::Reply::Type::Integer ||
      (nUsed = uint64_t(r.elements[1].integer)) > r.elements.size() - 2)
    return unavailable(platform::Error::New("unexpected reply " + v));
  Leftover held{Leftover::Kind::Release, id, {}, {}, {}};
  for (size_t i = 2; i < r.elements.size(); ++i)
    (i - 2 < nUsed ? held.used : held.temps).push_back(r.elements[i].str);
  Hold made;
  if (!held.used.empty() || !held.temps.empty()) {
    made = Hold([state = state_, held = std::move(held)](const std::vector<std::string>& ended) {
      Leftover l = held;
      for (const std::string& p : ended) l.ended.push_back(LockRootOf(p));
      state->letGo(std::move(l));
    });
  }
  *hold = std::move(made);
  return {};
}

// A lock as the discovery scripts give it ({root, depth, duration, owner,
// token, expiry, user, ...}); false for anything else.
bool parseActive(const redis::Reply& r, platform::Time now, ActiveLock* a) {
  if (r.type != redis::Reply::Type::Array || r.elements.size() < 7) return false;
  a->details.root = r.elements[0].str;
  a->details.depth = r.elements[1].str == "i" ? LockDepth::Infinity : LockDepth::Zero;
  uint64_t seconds = 0;
  if (parseSeconds(r.elements[2].str, &seconds)) a->details.duration = seconds;
  a->details.owner = r.elements[3].str;
  a->details.user = r.elements[6].str;
  a->token = r.elements[4].str;
  uint64_t expiry = 0;
  if (a->details.duration && parseSeconds(r.elements[5].str, &expiry)) {
    // A held lock may be past its time; it ends once released.
    const int64_t nowNs = std::max<int64_t>(0, platform::UnixNanos(now));
    const uint64_t left = expiry > uint64_t(nowNs) ? expiry - uint64_t(nowNs) : 0;
    a->remaining = left / 1000000000 + (left % 1000000000 != 0);
  }
  return true;
}

// Discovery asks for every entry of a listing; while Redis cannot answer it
// finds nothing, so that reading goes on.
std::vector<ActiveLock> RedisLS::Covering(std::string_view path) {
  RedisState& s = *state_;
  const platform::Time now = s.opt.clock();
  platform::Error err;
  redis::Reply r = s.run(s.covering, {LockRootOf(path)}, &err, now);
  std::vector<ActiveLock> out;
  ActiveLock a;
  if (err || r.elements.size() != 7 || !parseActive(r, now, &a)) return out;
  out.push_back(std::move(a));
  return out;
}

ListingLocks RedisLS::CoveringListing(std::string_view folder) {
  RedisState& s = *state_;
  const platform::Time now = s.opt.clock();
  ListingLocks out;
  out.folder = LockRootOf(folder);
  platform::Error err;
  redis::Reply r = s.run(s.listing, {out.folder}, &err, now);
  if (err || r.type != redis::Reply::Type::Array || r.elements.empty()) return out;
  ActiveLock a;
  if (parseActive(r.elements[0], now, &a)) out.covering.push_back(std::move(a));
  for (size_t i = 1; i < r.elements.size(); ++i) {
    const redis::Reply& m = r.elements[i];
    if (m.elements.size() != 8 || !parseActive(m, now, &a)) continue;
    if (m.elements[7].str == "1") {
      out.temporary.push_back(a.details.root);
    } else {
      out.members.push_back(std::move(a));
    }
    a = {};
  }
  return out;
}

// Unreachable, no lock is known: a request that names the token is then
// refused by its confirmation, which asks the store too.
bool RedisLS::UserOf(std::string_view token, std::string* user) {
  RedisState& s = *state_;
  platform::Error err;
  redis::Reply r = s.run(s.userOf, {std::string(token)}, &err);
  if (err || r.type != redis::Reply::Type::Array || r.elements.size() != 2) return false;
  *user = r.elements[1].str;
  return true;
}

void RedisLS::EndBelow(std::string_view path) {
  RedisState& s = *state_;
  const std::string root = LockRootOf(path);
  platform::Error err;
  s.run(s.endBelow, {root}, &err);
  if (err) s.leave({Leftover::Kind::EndBelow, "", {}, {}, {root}});
}

}  // namespace

std::unique_ptr<LockSystem> NewRedisLS(RedisLSOptions options) {
  return std::make_unique<RedisLS>(std::move(options));
}

}  // namespace webdav
