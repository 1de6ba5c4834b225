// The shape every method handling shares: it receives one MethodCall and
// ends with an Outcome, which the dispatcher turns into the plain answer
// (status not zero) and the request log line.
//
// Thread safety: a MethodCall belongs to the one request being served.
#pragma once

#include <string>

#include "mod/tolmfs/typedef.h"
#include "mod/webdav/handler.h"
#include "platform/base/error.h"
#include "platform/http/http.h"

namespace webdav {

class ListingDiscovery;

struct Outcome {
  int status = 0;  // 0: the method wrote the whole response itself
  platform::Error err;
};

struct MethodCall {
  const Config& config;
  http::ResponseWriter& w;
  http::Request& r;
  std::string path;      // the resource path handed to the file system
  std::string resource;  // the request path's resource (ResourceOf)
  tolmfs::RequestContext ctx;
  const Compat* compat = nullptr;  // null: every answer is the fixed one
  const Caller* caller = nullptr;  // null: no layer in front, everything allowed
  Rights rights = {};              // the caller's for resource (everything without one)
  // PROPFIND's listing under way, for lock discovery; null for none.
  ListingDiscovery* discovery = nullptr;

  tolmfs::FlowRouter& fs() const { return *config.fileSystem; }
  // The href path for a resource path: the prefix put back in front.
  std::string HrefPath(std::string_view resourcePath) const {
    return config.prefix + std::string(resourcePath);
  }
};

Outcome HandleOptions(MethodCall& call);
Outcome HandleGetHeadPost(MethodCall& call);
Outcome HandlePropfind(MethodCall& call);
Outcome HandleLock(MethodCall& call);
Outcome HandleUnlock(MethodCall& call);
Outcome HandlePut(MethodCall& call);
Outcome HandleDelete(MethodCall& call);
Outcome HandleMkcol(MethodCall& call);
Outcome HandleCopy(MethodCall& call);
Outcome HandleMove(MethodCall& call);
Outcome HandleProppatch(MethodCall& call);

// Refuses what rights do not allow: reading, and with write also changing.
// 401 (with the caller's challenge set) when signing in may help; a
// resource that may not be read is not found (404), except as a
// destination, which is refused (403) like one that may not be changed.
// REQUIRES: call.caller is not null.
Outcome Permit(const MethodCall& call, const Rights& rights, bool write, bool destination);

// The resource path for a URL path: the configured prefix removed. False
// when the path lies outside the prefix.
bool StripPrefix(std::string_view prefix, std::string_view path, std::string* out);

// The resource a URL path names (Config::resourceOf).
std::string ResourceOf(const Config& config, std::string_view urlPath);

}  // namespace webdav
