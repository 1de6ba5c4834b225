// Policy: who the users are and what each may do with each share, made
// from one configuration snapshot and never changed after.
//
// Without users, every share may be read and written by anyone, except a
// read-only share, which nobody changes. With users:
// - a user reads a share named in its read list (or "*"), or in its write
//   list, which also lets the user change it (unless the share is
//   read-only); anyone reads a public share;
// - the root ("/") lists what the caller may read: anyone signed in may
//   read it, and nobody signed in only when some share is public; nothing
//   is changed there;
// - a share the caller may not read answers as one that does not exist,
//   and so does every name that is no share.
// Nobody signed in is asked for a password (Rights::signIn) wherever a user
// could do more.
//
// Thread safety: immutable once made; any number of threads may read it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "conf/config.h"
#include "mod/webdav/handler.h"

namespace auth {

class Policy {
 public:
  static constexpr int kNobody = -1;

  // generation tells users apart: two policies with the same users (names
  // and hashes) are given the same one.
  Policy(const conf::Config& config, uint32_t generation);

  bool HasUsers() const { return hasUsers_; }
  uint32_t Generation() const { return generation_; }
  // The index of the user of that name; kNobody when there is none.
  int Find(std::string_view name) const;
  const std::string& Name(int user) const { return users_[size_t(user)].name; }
  const std::string& Hash(int user) const { return users_[size_t(user)].hash; }
  // The hash a name that is no user's is checked against, so that an
  // answer takes about as long either way: the first user's ("" with no
  // users at all, when there is nothing to find out).
  const std::string& DummyHash() const;
  // Whether the users are the same as other's, names and hashes.
  bool SameUsers(const Policy& other) const;

  // What user (an index, or kNobody) may do with a share path.
  webdav::Rights Of(int user, std::string_view resource) const;

  // The WWW-Authenticate value: Basic realm="...", charset="UTF-8".
  const std::string& Challenge() const { return challenge_; }
  int64_t MaxFailures() const { return maxFailures_; }
  int64_t FailureWindow() const { return failureWindow_; }

 private:
  struct ShareRights {
    bool everyoneReads = false, everyoneWrites = false;
    bool publicRead = false, readOnly = false;
    std::vector<int> readers, writers;  // sorted
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  bool hasUsers_ = false;
  bool anyPublic_ = false;
  uint32_t generation_ = 0;
  std::vector<conf::User> users_;
  std::unordered_map<std::string, int, NameHash, std::equal_to<>> byName_;
  std::unordered_map<std::string, ShareRights, NameHash, std::equal_to<>> shares_;
  std::string challenge_;
  int64_t maxFailures_ = 0, failureWindow_ = 0;
};

}  // namespace auth
