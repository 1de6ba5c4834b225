// Whether a URL reference (a Destination, an If resource tag) names this
// server as the request's client sees it.
//
// The fixed rule: the reference's host and port equal the request's Host
// byte for byte, so one without a host matches only an empty Host. With a
// Compat, a reference that is a path alone names this server, and a
// request that comes from a trusted proxy is compared with the origin the
// proxy names: the host of its X-Forwarded-Host (else Host), letter case
// aside and a port that is the scheme's default counted as none, and the
// scheme of its X-Forwarded-Proto when both give one. From any other peer
// these headers are ignored.
//
// Thread safety: pure function of the request.
#pragma once

#include "mod/webdav/method.h"
#include "mod/webdav/urlref.h"

namespace webdav {

bool NamesThisServer(const MethodCall& call, const URLRef& ref);

}  // namespace webdav
