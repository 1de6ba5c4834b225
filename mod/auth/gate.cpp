/*
 * Decides who sent a request, then hands it to the endpoint with a RequestCaller that carries the
 * user or a refusal. Serve goes from the cheapest check to the dearest: no header, refused
 * address, remembered digest, and last the password hash on the offload pool. Only that last stage
 * counts failures or remembers credentials. Apply swaps the policy under mu_ and raises version_,
 * by which current() notices that a thread's cached pointer is out of date.
 */
#include "mod/auth/gate.h"

#include <arpa/inet.h>

#include "mod/auth/basic.h"
#include "mod/auth/texts.h"
#include "platform/base/cooperate.h"
#include "platform/base/utf8.h"
#include "platform/log/log.h"

namespace auth {

namespace {

// Ids start at 1, so the 0 in a fresh ThreadCopy matches no gate.
uint64_t nextId() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The caller of one request.
class RequestCaller final : public webdav::Caller {
 public:
  RequestCaller(const Policy& policy, std::string_view base) : policy_(policy), base_(base) {}

  // The share path is what follows the mount.
  webdav::Rights Of(std::string_view resource) const override {
    // Under base "/disk", "/disk/a" becomes "/a" and "/disk" becomes empty, while "/diskette"
    // stays whole because no slash follows the base.
    if (!base_.empty() && resource.starts_with(base_) &&
        (resource.size() == base_.size() || resource[base_.size()] == '/'))
      resource.remove_prefix(base_.size());
    return policy_.Of(user_, resource);
  }
  std::string_view User() const override {
    return user_ == Policy::kNobody ? std::string_view() : std::string_view(policy_.Name(user_));
  }
  bool Named() const override { return policy_.HasUsers(); }
  void Challenge(http::Header& h) const override { h.Set("WWW-Authenticate", policy_.Challenge()); }
  int Refusal(platform::Error* err) const override {
    if (status_ != 0) *err = platform::Error::New(std::string(refusal_));
    return status_;
  }

  void SignedIn(int user) { user_ = user; }
  void Refuse(int status, std::string_view why) {
    status_ = status;
    refusal_ = why;
  }

 private:
  const Policy& policy_;
  std::string_view base_;
  int user_ = Policy::kNobody;
  int status_ = 0;
  std::string_view refusal_;
};

void logFailure(std::string_view address, std::string_view name, std::string_view why) {
  std::string line(text::kFailedLogin);
  line.append(address).append(text::kFailedUser);
  AppendQuotedName(line, name);
  line.append(text::kFailedEnd).append(why);
  logx::Printf(line);
}

void logRefusal(std::string_view address, const Policy& p) {
  std::string line(text::kRefused);
  line.append(address).append(text::kRefusedFor).append(std::to_string(p.FailureWindow()));
  line.append(text::kRefusedAfter)
      .append(std::to_string(p.MaxFailures()))
      .append(text::kRefusedEnd);
  logx::Printf(line);
}

}  // namespace

std::string ClientAddress(std::string_view remote) {
  std::string host;
  if (remote.starts_with('[')) {
    // "[2001:db8::1]:443" has its closing bracket at 12, so 11 characters from 1 are taken.
    host = remote.substr(1, remote.find(']') - 1);
  } else {
    host = remote.substr(0, remote.rfind(':'));
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf) != nullptr) return buf;
  }
  return host;
}

void AppendQuotedName(std::string& out, std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = name[i];
    const size_t n = platform::Utf8SequenceAt(name, i);
    // A quote or line break in a name could otherwise end the field or start a new log line: a
    // newline comes out as \x0a.
    if (n > 1 || (n == 1 && c >= 0x20 && c != 0x7f && c != '"' && c != '\\')) {
      out.append(name.substr(i, n));
      i += n;
      continue;
    }
    const char esc[] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    out.append(esc, sizeof esc);
    ++i;
  }
}

Gate::Gate(const conf::Config& config, std::string_view mount, Failures::Clock clock)
    : id_(nextId()), base_(mount), failures_(std::move(clock)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  policy_ = std::make_shared<const Policy>(config, generation_.load());
  version_.store(1, std::memory_order_release);
}

void Gate::Apply(const conf::Config& config) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<const Policy>(config, generation_.load());
  if (!next->SameUsers(*policy_)) {
    // New users: what was verified under the old ones is not found again.
    next = std::make_shared<const Policy>(config, generation_.fetch_add(1) + 1);
    // Raised first, the generation already hides the old entries, also one that a running request
    // puts back after this clearing.
    remembered_.Forget();
  }
  // Running requests hold plain references to the old policy, which destroying it here would leave
  // dangling.
  retired_.push_back(std::move(policy_));
  policy_ = std::move(next);
  version_.fetch_add(1, std::memory_order_release);
}

// Each thread keeps the policy as of the last change and looks at one
// counter only; a replaced policy lives on in retired_.
const Policy& Gate::current() const {
  struct ThreadCopy {
    uint64_t gate = 0, version = 0;
    const Policy* policy = nullptr;
  };
  thread_local ThreadCopy copy;
  const uint64_t v = version_.load(std::memory_order_acquire);
  // The copy is shared by all gates a thread serves, so the id must match as well as the version.
  if (copy.gate != id_ || copy.version != v) {
    std::lock_guard lock(mu_);
    copy.policy = policy_.get();
    copy.gate = id_;
    // Read again under the lock, since Apply may have run after v was loaded; policy and version
    // then belong together.
    copy.version = version_.load(std::memory_order_relaxed);
  }
  return *copy.policy;
}

void Gate::Serve(http::ResponseWriter& w, http::Request& r, const webdav::CallerHandler& serve) {
  const Policy& p = current();
  RequestCaller caller(p, base_);
  const std::string_view header = p.HasUsers() ? r.header.Get("Authorization") : "";
  if (header.empty()) return serve(w, r, &caller);

  const std::string address = ClientAddress(r.remoteAddr);
  // This comes before the remembered lookup, so an address under refusal gets 429 even with the
  // right password.
  if (int64_t wait = failures_.RefusedFor(address)) {
    w.header().Set("Retry-After", std::to_string(wait));
    caller.Refuse(429, text::kTooManyFailures);
    return serve(w, r, &caller);
  }
  const Remembered::Digest digest = remembered_.Of(header);
  int user = Policy::kNobody;
  if (remembered_.Find(digest, p.Generation(), &user)) {
    caller.SignedIn(user);
    return serve(w, r, &caller);
  }

  std::string name, password;
  std::string_view why = text::kNotBasic;
  if (ParseBasic(header, &name, &password)) {
    user = p.Find(name);
    // A name that is no user's is checked against another hash all the
    // same, so that the answer takes as long.
    const std::string& hash = user == Policy::kNobody ? p.DummyHash() : p.Hash(user);
    bool verified = false;
    if (!hash.empty()) {
      // verified is written through a reference and read right below, so Offload has to return
      // only after the check has run.
      platform::Offload([&] {
        // Many connections of one client send the same credentials at once:
        // a check that ended while this one waited for a thread is enough.
        int found = Policy::kNobody;
        if (user != Policy::kNobody && remembered_.Find(digest, p.Generation(), &found) &&
            found == user) {
          verified = true;
          return;
        }
        verified = Verify(password, hash);
      });
    }
    Wipe(password);
    // An unknown name sent with the first user's password passes Verify against DummyHash, so the
    // user is tested too.
    if (verified && user != Policy::kNobody) {
      // Kept only while these users are still the current ones.
      if (p.Generation() == generation_.load()) remembered_.Put(digest, p.Generation(), user);
      caller.SignedIn(user);
      return serve(w, r, &caller);
    }
    why = user == Policy::kNobody ? text::kNoSuchUser : text::kWrongPassword;
  }
  // The log tells the reasons apart; the client gets the same 401 for each.
  logFailure(address, name, why);
  if (failures_.Count(address, p.MaxFailures(), std::chrono::seconds(p.FailureWindow())))
    logRefusal(address, p);
  caller.Challenge(w.header());
  caller.Refuse(401, text::kWrongCredentials);
  serve(w, r, &caller);
}

}  // namespace auth
