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

#include "mod/tolmfs/typedef.h"
#include "platform/http/http.h"

namespace webdav {

class LockSystem;  // the lock manager's contract (locksystem.h)

// What a caller may do with one resource.
struct Rights {
  bool read = true;       // false: the resource answers as if it did not exist
  bool write = true;      // false: changes are refused with 403
  bool signIn = false;    // nobody signed in, and a user may get more: refusals ask for a password
  bool readOnly = false;  // the resource's share refuses every change, whoever asks
};

// Who a request acts for, as the layer in front of the handler found it;
// what it takes to find out (authentication) is that layer's business.
// A Caller belongs to the one request it was made for and lives while the
// handler serves it.
class Caller {
 public:
  virtual ~Caller() = default;
  // What the caller may do with a resource (as Config::resourceOf gives it).
  // What holds for a resource holds for everything below it, except below
  // the root ("/"), whose children may each differ: a walk asks once for
  // its target, and again for each child only when it starts at the root.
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

struct Config {
  tolmfs::FlowRouter* fileSystem = nullptr;  // required; must outlive the handler
  LockSystem* lockSystem = nullptr;          // required; must outlive the handler
  std::string prefix;                        // URL path prefix stripped; "" for none
  RequestLogger logger;                      // may be empty
  // The resource a path names as the file system resolves it (the root
  // router's share path), so that COPY and MOVE can tell when source and
  // destination overlap; empty: the path itself.
  std::function<std::string(std::string_view)> resourceOf;
  // Whether a resource (as resourceOf gives it, cleaned lexically) must
  // never be moved away through the endpoint (a root folder); empty: none.
  std::function<bool(std::string_view)> isFixed;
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
