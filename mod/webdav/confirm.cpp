#include "mod/webdav/confirm.h"

#include <string>
#include <utility>
#include <vector>

#include "mod/webdav/ifheader.h"
#include "mod/webdav/origin.h"
#include "mod/webdav/texts.h"
#include "mod/webdav/urlref.h"

namespace webdav {

namespace {

Outcome lockedRefusal(int status) {
  return {status, platform::Error::New(std::string(text::kLocked))};
}

// The resource a list names: its tag's, or the request's source for an
// untagged list. False when the list is to be skipped.
bool listResource(const MethodCall& call, const IfList& list,
                  std::optional<std::string_view> source, std::optional<std::string>* resource) {
  if (!list.tag) {
    if (source) *resource = std::string(*source);
    return true;
  }
  URLRef ref;
  if (!ParseURLRef(*list.tag, &ref)) return false;
  if (!NamesThisServer(call, ref)) return false;
  *resource = ResourceOf(call.config, ref.path.empty() ? "/" : ref.path);
  return true;
}

}  // namespace

bool OthersLock(const MethodCall& call, std::string_view token) {
  // Without users nobody owns a lock; and a lock taken while there were none
  // (its user empty) stays anyone's once there are.
  if (call.caller == nullptr || !call.caller->Named()) return false;
  std::string user;
  return call.config.lockSystem->UserOf(token, &user) && !user.empty() &&
         user != call.caller->User();
}

Outcome LockManagerFailure(const platform::Error& err) {
  return {platform::Is(err, kLocksUnavailable) ? 503 : 500, err};
}

Outcome ConfirmLocks(const MethodCall& call, std::optional<std::string_view> source,
                     std::optional<std::string_view> destination, std::vector<Change> changes,
                     Hold* hold) {
  Claim claim;
  if (destination) claim.destination = std::string(*destination);
  claim.changes = std::move(changes);
  std::string_view ifValue = call.r.header.Get("If");
  bool othersToken = false;
  if (!ifValue.empty()) {
    std::vector<IfList> lists;
    if (!ParseIf(ifValue, &lists))
      return {400, platform::Error::New(std::string(text::kInvalidIf))};
    claim.hasIf = true;
    for (const IfList& list : lists) {
      TokenList l;
      if (!listResource(call, list, source, &l.resource)) continue;
      // "Not" counts like its token; entity tags never match a lock, and
      // neither does another user's token.
      for (const IfCondition& c : list.conditions) {
        if (c.etag) continue;
        if (OthersLock(call, c.value)) {
          othersToken = true;
          continue;
        }
        l.tokens.push_back(c.value);
      }
      claim.lists.push_back(std::move(l));
    }
  }
  platform::Error err = call.config.lockSystem->Confirm(claim, hold);
  if (!err) return {};
  if (othersToken && (platform::Is(err, kNotConfirmed) || platform::Is(err, kLocked)))
    return {423, platform::Error::New(std::string(text::kNotLockOwner))};
  if (platform::Is(err, kNotConfirmed)) return lockedRefusal(412);
  if (platform::Is(err, kLocked)) return lockedRefusal(423);
  return LockManagerFailure(err);
}

}  // namespace webdav
