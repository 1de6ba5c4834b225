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

// What a caller may do with one resource.
struct Rights {
  bool read = true;       // false: the resource answers as if it did not exist
  bool write = true;      // false: changes are refused with 403
  bool signIn = false;    // nobody signed in, and a user may get more: refusals ask for a password
  bool readOnly = false;  // the resource's share refuses every change, whoever asks
  bool uniform = true;    // what holds here holds for everything below (false at the root)
};

// Who a request acts for, as the layer in front of the handler found it;
// what it takes to find out (authentication) is that layer's business.
// A Caller belongs to the one request it was made for and lives while the
// handler serves it.
class Caller {
 public:
  virtual ~Caller() = default;
  // What the caller may do with a resource (as Config::resourceOf gives it).
  // A walk asks once for its target, and again for each child only where
  // the answer is not uniform.
  virtual Rights Of(std::string_view resource) const = 0;
  // The user's name; "" for nobody signed in.
  virtual std::string_view User() const = 0;
  // Whether the request log names the user (users are configured).
  virtual bool Named() const = 0;
  // Sets what an answer that asks for a password carries (WWW-Authenticate).
  virtual void Challenge(http::Header& h) const = 0;
  // A refusal the layer decided before any method runs (a wrong password,
  // too many of them): the status, 0 for none, and the error to log. The
  // layer has set the answer's headers already.
  virtual int Refusal(platform::Error* err) const = 0;
};

// Called once for every request, after its status was written, with the
// error that ended it (empty on success) and the caller it was served for
// (null when there is no layer in front).
using RequestLogger =
    std::function<void(const http::Request&, const platform::Error&, const Caller*)>;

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
  // The Compat of a request, asked once as it starts; the pointer stays
  // valid until the request ends. Empty, or null from it: none.
  std::function<const Compat*()> compat;
};

// Whether the method changes what its request path names (MOVE the
// source, COPY only its destination, which the method checks itself).
bool ChangesSource(std::string_view method);

// Serves one request for caller; null: everyone may do everything.
using CallerHandler = std::function<void(http::ResponseWriter&, http::Request&, const Caller*)>;

CallerHandler NewCallerHandler(Config config);
// The same for requests that no layer stands in front of.
http::Handler NewHandler(Config config);

}  // namespace webdav
