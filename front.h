// What a configuration file gives clients beyond the fixed answers, as the
// routes and the WebDAV endpoint read it for each request: published at
// start-up and on every reload, read once by a request as it starts, and
// kept by it (every published value lives as long as the process).
#pragma once

#include <string_view>

#include "conf/config.h"
#include "mod/webdav/handler.h"
#include "platform/http/http.h"

namespace startup {

struct Front {
  webdav::Compat dav;
  bool shareRoot = false;  // /disk served as /disk/, OPTIONS of any path says DAV
};

// Makes the front of cfg the one requests read from now on.
void PublishFront(const conf::Config& cfg);
// The endpoint's switches as the last front published has them; nullptr
// before any (no configuration file).
const webdav::Compat* DavCompat();

// The share root named without its "/" (sharePrefix less its last byte):
// served as the share root, or redirected to sharePrefix as the route
// table would.
http::Handler ShareRootWithoutSlash(std::string_view sharePrefix, http::Handler share);

// Every OPTIONS answer says that this server speaks WebDAV: Windows asks
// the server's root before it maps a drive.
http::Handler AnnounceDav(http::Handler next);

}  // namespace startup
