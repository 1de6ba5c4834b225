// PUT: the request body streamed into the file, which the file system puts
// in place only once the whole body is stored.
#include "mod/webdav/clienttime.h"
#include "mod/webdav/content_copy.h"
#include "mod/webdav/etag.h"
#include "mod/webdav/method.h"
#include "mod/webdav/precondition.h"
#include "mod/webdav/texts.h"

namespace webdav {

Outcome HandlePut(MethodCall& call) {
  // A part of a file is not the file: storing it whole would lose the rest.
  if (call.r.header.Has("Content-Range"))
    return {400, platform::Error::New(std::string(text::kPartialPut))};
  Hold hold;
  if (Outcome refused = ConfirmTarget(call, false, &hold); refused.status) return refused;
  const Outcome preconditionFailed = PreconditionFailed();

  // "Only if nothing is there yet" holds up to the moment the file is put
  // in place: the file system refuses to replace what appeared meanwhile.
  const bool onlyNew = call.r.header.Get("If-None-Match") == "*";
  platform::Error err;
  tolmfs::DavFilePtr file = call.fs().OpenFile(
      call.ctx, call.path, O_RDWR | O_CREAT | O_TRUNC | (onlyNew ? O_EXCL : 0), 0666, &err);
  if (onlyNew && platform::Is(err, tolmfs::AlreadyExists)) return preconditionFailed;
  if (err) return {404, err};

  // Copy, Stat and Close always run; the first failure decides.
  platform::Error copyErr = CopyBody(call.r, *file);
  // The client's own time for the file; the upload stands without it.
  bool timeKept = false;
  if (!copyErr && call.compat && call.compat->modificationTimes) {
    if (auto t = ParseOcMtime(call.r.header.Get(kOcMtime))) timeKept = !file->SetModTime(*t);
  }
  platform::Error statErr;
  tolmfs::EntryInfoPtr info = file->Stat(&statErr);
  // The version the client read must still be the one replaced.
  bool changed = !copyErr && !statErr && call.r.header.Has("If-Match") &&
                 CheckPreconditions(call, call.path, info.get()).status != 0;
  // Nothing of a failed upload replaces what the path held.
  if (copyErr || statErr || changed) file->Discard();
  platform::Error closeErr = file->Close();
  if (copyErr) return {405, copyErr};
  if (statErr) return {405, statErr};
  if (changed) return preconditionFailed;
  if (onlyNew && platform::Is(closeErr, tolmfs::AlreadyExists)) return preconditionFailed;
  if (closeErr) return {405, closeErr};

  call.w.header().Set("ETag", ETag(info->ModTime(), info->Size()));
  if (timeKept) call.w.header().Set(kOcMtime, kOcMtimeAccepted);
  return {201, {}};
}

}  // namespace webdav
