// The page a browser gets for a collection (GET and HEAD, with a Compat
// that allows it): breadcrumbs, the entries sorted (collections first,
// then by name), each with its size and modification time and a link, and
// a way to upload files (PUT) and make folders (MKCOL) through the same
// requests any client sends. Every name is escaped; the page's style sheet
// and script are its own, compiled in (page/), and answer the query
// "?asset=NAME" of any collection.
//
// The listing is read in batches and the page streamed in pieces, so a
// collection of 10,000 entries holds one compact row per entry and the
// loop gets turns meanwhile.
//
// Thread safety: per request.
#pragma once

#include "mod/webdav/method.h"

namespace webdav {

// Answers for the open collection at call.path.
Outcome ServeFolderPage(MethodCall& call, tolmfs::DavFile& folder);

}  // namespace webdav
