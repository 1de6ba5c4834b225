// GET, HEAD and POST: the file's content through the static-content
// responder, straight from the open file.
#include "mod/webdav/etag.h"
#include "mod/webdav/file_source.h"
#include "mod/webdav/folderpage.h"
#include "mod/webdav/method.h"
#include "platform/static/content.h"

namespace webdav {

Outcome HandleGetHeadPost(MethodCall& call) {
  platform::Error err;
  tolmfs::DavFilePtr file = call.fs().OpenFile(call.ctx, call.path, O_RDONLY, 0, &err);
  if (err) return {404, err};
  FileCloser closer(file);
  tolmfs::EntryInfoPtr info = file->Stat(&err);
  if (err) return {404, err};
  if (info->IsDir()) {
    if (call.compat && call.compat->folderPage && call.r.method != "POST")
      return ServeFolderPage(call, *file);
    // A collection has no content to send; this refusal is no error.
    return {405, {}};
  }
  {
    thread_local std::string tag;  // Set copies it
    tag.clear();
    AppendETag(tag, info->ModTime(), info->Size());
    call.w.header().Set("ETag", tag);
  }
  DavFileSource source(*file, info->Size());
  http::ServeContent(call.w, call.r, call.path, info->ModTime(), source);
  return {};
}

}  // namespace webdav
