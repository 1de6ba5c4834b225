// What a configuration file adds for clients beyond the fixed answers: the
// [compat] table, one switch per behaviour (each on unless the file turns
// it off), and the [proxy] table, the reverse proxies whose forwarding
// headers are believed.
//
//   [compat]
//   lockdiscovery = true       # PROPFIND reports the active locks
//   share_root = true          # /disk is served as /disk/; OPTIONS of any path says DAV
//   folder_page = true         # HEAD and GET of a folder: 200, an HTML page with upload
//   proppatch_folders = true   # PROPPATCH of a folder answers as for a file
//   modification_times = true  # X-OC-Mtime on PUT, PROPPATCH of the modification time
//   quota = true               # quota-available-bytes and quota-used-bytes
//   [proxy]
//   trusted = ["127.0.0.1", "10.0.0.0/8"]
//
// Without a file none of this applies, and neither does what a file always
// brings: a share's displayname is its name, Lock-Token may come without
// angle brackets, MOVE without Overwrite overwrites, and a resource tag of
// If that is a path alone names a resource of this server.
#pragma once

#include <vector>

#include "platform/http/ipnet.h"

namespace toml {
inline namespace v3 {
class node;
}  // namespace v3
}  // namespace toml

namespace conf {

class Reader;

struct Compat {
  bool lockDiscovery = true;
  bool shareRoot = true;
  bool folderPage = true;
  bool proppatchFolders = true;
  bool modificationTimes = true;
  bool quota = true;
  // Peers whose X-Forwarded-Proto and X-Forwarded-Host name the origin
  // that clients see; empty: none.
  std::vector<http::IPNet> trustedProxies;
};

// Read the [compat] and [proxy] tables into Config::compat.
void ReadCompat(Reader& r, const toml::node& v);
void ReadProxy(Reader& r, const toml::node& v);

}  // namespace conf
