// The WebDAV protocol handler: an http::Handler that speaks WebDAV (RFC 4918,
// classes 1 and 2) over any FlowRouter.
//
// Thread safety: the returned handler may serve any number of requests at
// once; the file system must allow concurrent calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mod/tolmfs/typedef.h"
#include "platform/http/http.h"
#include "platform/http/ipnet.h"

namespace webdav {

class LockSystem;  // the lock manager's contract (locksystem.h)

// Called once for every request, after its status was written, with the
// error that ended it (empty on success).
using RequestLogger = std::function<void(const http::Request&, const platform::Error&)>;

// What a configuration file gives clients beyond the fixed answers. With
// any Compat at all, also: a root folder's displayname is its name, an
// UNLOCK's Lock-Token may come without its angle brackets, MOVE without
// Overwrite overwrites, and an If resource tag that is a path alone names
// a resource of this server. Without one, every answer is the fixed one.
struct Compat {
  bool lockDiscovery = true;      // PROPFIND reports the locks covering a resource
  bool folderPage = true;         // HEAD and GET of a collection: its HTML page
  bool proppatchFolders = true;   // PROPPATCH of a collection answers as for a file
  bool modificationTimes = true;  // X-OC-Mtime on PUT; PROPPATCH of the modification time
  bool quota = true;              // quota-available-bytes, quota-used-bytes by name
  // Peers whose X-Forwarded-Proto and X-Forwarded-Host give the origin
  // that Destination and If tags are compared with.
  std::vector<http::IPNet> trustedProxies;
};

struct Config {
  tolmfs::FlowRouter* fileSystem = nullptr;  // required; must outlive the handler
  LockSystem* lockSystem = nullptr;          // required; must outlive the handler
  std::string prefix;                        // URL path prefix stripped; "" for none
  RequestLogger logger;                      // may be empty
  // The resource a URL path names, as the file system resolves it: one
  // text, a URL path cleaned lexically, for every path that reaches the
  // same resource (with or without the share's prefix, with doubled
  // slashes or dot segments). Locks, the lock confirmation of every
  // writing method and the overlap check of COPY and MOVE all take it, so
  // no two of them can see different resources; empty: the path cleaned
  // lexically, with a "/" in front.
  std::function<std::string(std::string_view)> resourceOf;
  // Whether a resource (as resourceOf gives it) must never be moved away
  // through the endpoint (a root folder); empty: none.
  std::function<bool(std::string_view)> isFixed;
  // Whether a resource (as resourceOf gives it) lies in a share that must
  // not be changed through the endpoint; empty: every share may be.
  std::function<bool(std::string_view)> isReadOnly;
  // The Compat of a request, asked once as it starts; the pointer stays
  // valid until the request ends. Empty, or null from it: none.
  std::function<const Compat*()> compat;
};

// Whether the method changes what its request path names (MOVE the
// source, COPY only its destination, which the method checks itself).
bool ChangesSource(std::string_view method);

http::Handler NewHandler(Config config);

}  // namespace webdav
