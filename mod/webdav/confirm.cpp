#include "mod/webdav/confirm.h"

#include <string>
#include <vector>

#include "mod/webdav/ifheader.h"
#include "mod/webdav/texts.h"
#include "mod/webdav/urlref.h"

namespace webdav {

namespace {

Outcome lockedRefusal(int status) {
  return {status, platform::Error::New(std::string(text::kLocked))};
}

Outcome managerFailure(const platform::Error& err) {
  return platform::Is(err, kLocked) ? lockedRefusal(423) : LockManagerFailure(err);
}

// A depth-zero lock without duration or owner, made for the request alone.
platform::Error temporaryLock(LockSystem& locks, std::string_view path, std::string* token) {
  LockDetails d;
  d.root = std::string(path);
  d.depth = LockDepth::Zero;
  d.temporary = true;
  return locks.Create(d, token);
}

// Without an If header: temporary locks on what the request names, taken
// source first and released destination first.
Outcome confirmWithoutIf(LockSystem& locks, std::optional<std::string_view> source,
                         std::optional<std::string_view> destination, Hold* hold) {
  std::string srcToken, dstToken;
  if (source) {
    if (platform::Error err = temporaryLock(locks, *source, &srcToken)) return managerFailure(err);
  }
  if (destination) {
    if (platform::Error err = temporaryLock(locks, *destination, &dstToken)) {
      if (source) locks.Unlock(srcToken);
      return managerFailure(err);
    }
  }
  *hold = Hold([&locks, srcToken = std::move(srcToken), dstToken = std::move(dstToken)] {
    if (!dstToken.empty()) locks.Unlock(dstToken);
    if (!srcToken.empty()) locks.Unlock(srcToken);
  });
  return {};
}

// The resource a list names: its tag's path, or the request's source for
// an untagged list. False when the list is to be skipped.
bool listResource(const MethodCall& call, const IfList& list,
                  std::optional<std::string_view> source, std::optional<std::string>* resource) {
  if (!list.tag) {
    if (source) *resource = std::string(*source);
    return true;
  }
  URLRef ref;
  if (!ParseURLRef(*list.tag, &ref)) return false;
  // Byte for byte: a tag without a host matches only an empty Host.
  if (ref.hostPort != call.r.host) return false;
  *resource = ref.path.empty() ? "/" : ref.path;
  return true;
}

}  // namespace

Outcome LockManagerFailure(const platform::Error& err) {
  return {platform::Is(err, kLocksUnavailable) ? 503 : 500, err};
}

Outcome ConfirmLocks(const MethodCall& call, std::optional<std::string_view> source,
                     std::optional<std::string_view> destination, Hold* hold) {
  LockSystem& locks = *call.config.lockSystem;
  std::string_view ifValue = call.r.header.Get("If");
  if (ifValue.empty()) return confirmWithoutIf(locks, source, destination, hold);

  std::vector<IfList> lists;
  if (!ParseIf(ifValue, &lists)) return {400, platform::Error::New(std::string(text::kInvalidIf))};
  for (const IfList& list : lists) {
    std::optional<std::string> resource;
    if (!listResource(call, list, source, &resource)) continue;
    // "Not" counts like its token; entity tags never match a lock.
    std::vector<std::string> tokens;
    for (const IfCondition& c : list.conditions)
      if (!c.etag) tokens.push_back(c.value);
    std::optional<std::string_view> name0;
    if (resource) name0 = *resource;
    platform::Error err = locks.Confirm(name0, destination, tokens, hold);
    if (!err) return {};
    if (!platform::Is(err, kLocked)) return LockManagerFailure(err);
  }
  return lockedRefusal(412);
}

}  // namespace webdav
