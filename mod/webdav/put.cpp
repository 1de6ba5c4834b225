// PUT: the request body streamed into the file, which the file system puts
// in place only once the whole body is stored.
#include "mod/webdav/confirm.h"
#include "mod/webdav/content_copy.h"
#include "mod/webdav/etag.h"
#include "mod/webdav/method.h"

namespace webdav {

Outcome HandlePut(MethodCall& call) {
  Hold hold;
  if (Outcome refused = ConfirmLocks(call, call.r.path, std::nullopt, &hold); refused.status)
    return refused;

  platform::Error err;
  tolmfs::DavFilePtr file =
      call.fs().OpenFile(call.ctx, call.path, O_RDWR | O_CREAT | O_TRUNC, 0666, &err);
  if (err) return {404, err};

  // Copy, Stat and Close always run; the first failure decides.
  platform::Error copyErr = CopyBody(call.r, *file);
  platform::Error statErr;
  tolmfs::EntryInfoPtr info = file->Stat(&statErr);
  // Nothing of a failed upload replaces what the path held.
  if (copyErr || statErr) file->Discard();
  platform::Error closeErr = file->Close();
  if (copyErr) return {405, copyErr};
  if (statErr) return {405, statErr};
  if (closeErr) return {405, closeErr};

  call.w.header().Set("ETag", ETag(info->ModTime(), info->Size()));
  return {201, {}};
}

}  // namespace webdav
