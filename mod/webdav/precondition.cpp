#include "mod/webdav/precondition.h"

#include <string>

#include "mod/webdav/confirm.h"
#include "mod/webdav/etag.h"
#include "mod/webdav/texts.h"
#include "platform/static/conditional.h"

namespace webdav {

Outcome PreconditionFailed() {
  return {412, platform::Error::New(std::string(text::kPreconditionFailed))};
}

Outcome ConfirmTarget(const MethodCall& call, bool members, Hold* hold) {
  if (Outcome refused =
          ConfirmLocks(call, call.resource, std::nullopt, {{call.resource, members}}, hold);
      refused.status)
    return refused;
  return CheckPreconditions(call, call.path);
}

bool HasPreconditions(const http::Request& r) {
  const http::Header& h = r.header;
  return h.Has("If-Match") || h.Has("If-None-Match") || h.Has("If-Unmodified-Since");
}

Outcome CheckPreconditions(const MethodCall& call, std::string_view path,
                           const tolmfs::EntryInfo* own) {
  // Without these headers the Stat below is spared.
  if (!HasPreconditions(call.r)) return {};
  const Outcome failed = PreconditionFailed();
  platform::Error err;
  tolmfs::EntryInfoPtr info = call.fs().Stat(call.ctx, path, &err);
  if (err) {
    // Nothing there: "only if it is still the version I read" cannot hold.
    return call.r.header.Has("If-Match") ? failed : Outcome{};
  }
  std::string tag = ETag(info->ModTime(), info->Size());
  // Without this, an If-Match naming the old version would fail against the request's own write.
  if (own && tag == ETag(own->ModTime(), own->Size())) return {};
  // Any non-zero result becomes 412.
  return http::CheckPreconditions(call.r, tag, info->ModTime()) == 0 ? Outcome{} : failed;
}

}  // namespace webdav
