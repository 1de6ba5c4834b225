#include "mod/auth/policy.h"

#include <algorithm>

#include "platform/path/path.h"

namespace auth {

namespace {

// The users a list names: "*" for all of them, else their indexes.
void resolve(const std::vector<std::string>& names,
             const std::unordered_map<std::string, int>& index, bool* everyone,
             std::vector<int>* out) {
  for (const std::string& n : names) {
    if (n == "*") {
      *everyone = true;
      continue;
    }
    // Loading the configuration has checked every name.
    if (auto it = index.find(n); it != index.end()) out->push_back(it->second);
  }
  std::sort(out->begin(), out->end());
}

bool among(const std::vector<int>& sorted, int user) {
  return std::binary_search(sorted.begin(), sorted.end(), user);
}

}  // namespace

Policy::Policy(const conf::Config& config, uint32_t generation)
    : hasUsers_(config.auth.HasUsers()),
      generation_(generation),
      users_(config.auth.users),
      challenge_("Basic realm=\"" + config.auth.realm + "\", charset=\"UTF-8\""),
      maxFailures_(config.auth.maxFailures),
      failureWindow_(config.auth.failureWindow) {
  std::unordered_map<std::string, int> index;
  for (size_t i = 0; i < users_.size(); ++i) index.emplace(users_[i].name, int(i));
  byName_.insert(index.begin(), index.end());
  for (const conf::Share& s : config.shares) {
    ShareRights r;
    r.readOnly = s.readOnly;
    r.publicRead = s.publicRead;
    if (s.read) resolve(*s.read, index, &r.everyoneReads, &r.readers);
    if (s.write) resolve(*s.write, index, &r.everyoneWrites, &r.writers);
    anyPublic_ = anyPublic_ || r.publicRead;
    shares_.emplace(s.name, std::move(r));
  }
}

int Policy::Find(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? kNobody : it->second;
}

const std::string& Policy::DummyHash() const {
  static const std::string kNone;
  return users_.empty() ? kNone : users_.front().hash;
}

bool Policy::SameUsers(const Policy& other) const {
  if (hasUsers_ != other.hasUsers_ || users_.size() != other.users_.size()) return false;
  for (size_t i = 0; i < users_.size(); ++i)
    if (users_[i].name != other.users_[i].name || users_[i].hash != other.users_[i].hash)
      return false;
  return true;
}

webdav::Rights Policy::Of(int user, std::string_view resource) const {
  // The share is the first element of the cleaned path, as the router
  // finds it.
  const std::string_view name = path::FirstElement(resource);
  auto it = shares_.find(name);
  webdav::Rights r;
  r.uniform = !name.empty();
  if (!hasUsers_) {
    // Names that are no share are the router's to answer.
    if (it != shares_.end() && it->second.readOnly) {
      r.write = false;
      r.readOnly = true;
    }
    return r;
  }
  const bool nobody = user == kNobody;
  r.signIn = nobody;
  r.write = false;
  if (name.empty()) {
    r.read = !nobody || anyPublic_;
    return r;
  }
  if (it == shares_.end()) {
    r.read = false;
    return r;
  }
  const ShareRights& s = it->second;
  const bool writer = !nobody && (s.everyoneWrites || among(s.writers, user));
  r.read = s.publicRead || writer || (!nobody && (s.everyoneReads || among(s.readers, user)));
  r.write = writer && !s.readOnly;
  r.readOnly = s.readOnly;
  // Signing in can only help where some user may write, or read at all.
  if (nobody && s.publicRead) r.signIn = !s.readOnly && (s.everyoneWrites || !s.writers.empty());
  return r;
}

}  // namespace auth
