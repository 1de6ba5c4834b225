// MemLS::Confirm: lock confirmation as one step under the manager's mutex.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mod/webdav/lockroot.h"
#include "mod/webdav/memls.h"
#include "mod/webdav/memls_store.h"

namespace webdav {

namespace {

using memstore::Lock;
using memstore::parseToken;
using memstore::Roots;

// Whether root is path itself or lies below it.
bool atOrBelow(std::string_view root, std::string_view path) {
  if (path == "/" || root == path) return true;
  return root.size() > path.size() && root.starts_with(path) && root[path.size()] == '/';
}

bool contains(const std::vector<uint64_t>& v, uint64_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

platform::Error MemLS::Confirm(const Claim& claim, Hold* hold) {
  // Everything is normalised, and every numbered token read, before the
  // mutex; a UUID is looked up under it.
  struct List {
    std::optional<std::string> resource;
    const std::vector<std::string>* tokens;
  };
  std::vector<List> lists;
  std::vector<uint64_t> submitted;
  State& s = *state_;
  for (const TokenList& l : claim.lists) {
    std::optional<std::string> resource;
    if (l.resource) resource = LockRootOf(*l.resource);
    lists.push_back({std::move(resource), &l.tokens});
    for (const std::string& t : l.tokens) {
      uint64_t n;
      if (s.form == TokenForm::Counter && parseToken(t, &n)) submitted.push_back(n);
    }
  }
  std::optional<std::string> destination;
  if (claim.destination) destination = LockRootOf(*claim.destination);
  std::vector<Change> changes;
  for (const Change& c : claim.changes) changes.push_back({LockRootOf(c.path), c.members});

  std::vector<uint64_t> used;  // the locks this request will hold
  std::vector<std::pair<std::string, uint64_t>> temporaries;
  Hold made;
  {
    std::lock_guard<std::mutex> guard(s.mu);
    s.purge(s.clock());
    if (s.form == TokenForm::Uuid) {
      for (const List& l : lists)
        for (const std::string& t : *l.tokens) {
          uint64_t n;
          if (s.number(t, &n)) submitted.push_back(n);
        }
    }
    if (claim.hasIf) {
      bool confirmed = false;
      for (const List& l : lists) {
        const std::optional<std::string>& own = l.resource ? l.resource : destination;
        std::vector<uint64_t> found;
        if (own) {
          auto it = s.confirming(*own, *l.tokens);
          if (it == s.roots().end()) continue;
          found.push_back(it->second.token);
        }
        // A destination beside the list's own resource answers to the list
        // only when it is locked.
        if (l.resource && destination && s.covering(*destination) != s.roots().end()) {
          auto it = s.confirming(*destination, *l.tokens);
          if (it == s.roots().end()) continue;
          if (!contains(found, it->second.token)) found.push_back(it->second.token);
        }
        used = std::move(found);
        confirmed = true;
        break;
      }
      if (!confirmed) return platform::Error::Of(kNotConfirmed);
    }

    // A changed resource that is locked needs its lock's token; so does
    // every lock below a collection that goes with it.
    auto admitted = [&](Roots::iterator it) {
      const uint64_t token = it->second.token;
      if (contains(used, token)) return true;
      if (it->second.held || !contains(submitted, token)) return false;
      used.push_back(token);
      return true;
    };
    for (const Change& c : changes) {
      auto it = s.covering(c.path);
      if (it == s.roots().end()) {
        // Numbered as it is met: a refusal further on still used it up.
        temporaries.emplace_back(c.path, ++s.counter);
      } else if (!admitted(it)) {
        return platform::Error::Of(kLocked);
      }
      if (!c.members) continue;
      const std::string below = c.path == "/" ? "/" : c.path + "/";
      for (auto m = s.roots().lower_bound(std::string_view(below));
           m != s.roots().end() && m->first.starts_with(below); ++m) {
        if (std::string_view(m->first) != c.path && !admitted(m))
          return platform::Error::Of(kLocked);
      }
    }

    for (uint64_t token : used) s.hold(s.store->byToken.at(token)->second);
    std::vector<uint64_t> made_temporary;
    for (auto& [root, token] : temporaries) {
      Lock lock;
      lock.depth = LockDepth::Zero;
      lock.token = token;
      lock.held = true;
      lock.temporary = true;
      s.insert(s.roots().lower_bound(std::string_view(root)), root, std::move(lock));
      made_temporary.push_back(token);
    }
    if (!used.empty() || !made_temporary.empty()) {
      made = Hold([state = state_, used = std::move(used),
                   temporary = std::move(made_temporary)](const std::vector<std::string>& ended) {
        std::vector<std::string> gone;
        for (const std::string& p : ended) gone.push_back(LockRootOf(p));
        std::lock_guard<std::mutex> guard(state->mu);
        for (uint64_t token : temporary) state->erase(state->store->byToken.at(token));
        for (uint64_t token : used) {
          auto it = state->store->byToken.at(token);
          const bool end = std::any_of(gone.begin(), gone.end(), [&](const std::string& g) {
            return atOrBelow(it->first, g);
          });
          if (end) {
            state->erase(it);
          } else {
            state->unhold(it->second);
          }
        }
        state->compact();
      });
    }
  }
  // Outside the mutex: replacing *hold may release an earlier Hold, which
  // takes the mutex itself.
  *hold = std::move(made);
  return {};
}

}  // namespace webdav
