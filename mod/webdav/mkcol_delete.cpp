// MKCOL and DELETE: making one collection, removing a resource with
// everything below it.
#include "mod/webdav/method.h"
#include "mod/webdav/precondition.h"

namespace webdav {

Outcome HandleDelete(MethodCall& call) {
  Hold hold;
  // A member locked by another stops the removal of its collection.
  if (Outcome refused = ConfirmTarget(call, true, &hold); refused.status) return refused;
  platform::Error err;
  call.fs().Stat(call.ctx, call.path, &err);
  if (err) return {platform::Is(err, tolmfs::NotFound) ? 404 : 405, err};
  if ((err = call.fs().RemoveAll(call.ctx, call.path))) return {405, err};
  // What protected the resource goes with it.
  hold.EndLocksAt(call.resource);
  return {204, {}};
}

Outcome HandleMkcol(MethodCall& call) {
  Hold hold;
  if (Outcome refused = ConfirmTarget(call, false, &hold); refused.status) return refused;
  // A body would say what to make; none is understood, and none is read.
  if (call.r.contentLength > 0) return {415, {}};
  platform::Error err = call.fs().Mkdir(call.ctx, call.path, 0777);
  if (err) return {platform::Is(err, tolmfs::NotFound) ? 409 : 405, err};
  return {201, {}};
}

}  // namespace webdav
