// OPTIONS: what may be done with a path, by what it is.
#include "mod/webdav/method.h"
#include "mod/webdav/texts.h"

namespace webdav {

Outcome HandleOptions(MethodCall& call) {
  platform::Error err;
  tolmfs::EntryInfoPtr info = call.fs().Stat(call.ctx, call.path, &err);
  std::string_view allow = text::kAllowMissing;
  if (!err) allow = info->IsDir() ? text::kAllowCollection : text::kAllowFile;
  http::Header& h = call.w.header();
  h.Set("Allow", allow);
  h.Set("DAV", text::kDavClasses);
  h.Set("MS-Author-Via", text::kAuthorVia);
  // Whatever the lookup said, OPTIONS itself succeeded.
  return {};
}

}  // namespace webdav
