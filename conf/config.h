// The configuration file: tolmfsd.toml in the configuration folder.
//
// Without the file the server is what its fixed defaults make it; with it,
// every setting below opts into more. The file is read into one immutable
// Config, at start-up and again on reload; whoever serves a request takes
// the snapshot current when it starts, so a reload never changes a running
// request.
//
// Every error names the file, the line and the column it applies to:
// "./config/tolmfsd.toml:7:8: share "docs": path /srv/docs: not a folder".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conf/compat.h"
#include "platform/base/error.h"

namespace conf {

// The file's name inside the configuration folder.
inline constexpr const char* kFileName = "tolmfsd.toml";

// Where in the file a value stands, for messages about it that come later
// (a folder that cannot be opened, an address that cannot be bound).
struct Where {
  uint32_t line = 0;
  uint32_t column = 0;
};

struct Share {
  std::string name;  // one URL path segment: served as /disk/<name>/
  std::string path;  // the local folder, absolute
  bool readOnly = false;
  Where where;  // of the table
  Where pathWhere;
  // With users configured (conf/auth.h): who may read, who may also write
  // ("*": every user), and whether anyone may read without a password.
  // After loading, read and write hold their defaults when not given.
  std::optional<std::vector<std::string>> read, write;
  bool publicRead = false;
  Where rightsWhere;  // of the first of them given
};

struct Listen {
  std::string address;  // "127.0.0.1:9000", "[::1]:9000", ":9000"
  Where where;
};

struct Tls {
  std::string cert;  // paths, resolved against the configuration folder
  std::string key;
};

// One line of the password file.
struct User {
  std::string name;
  std::string hash;  // as crypt(3) writes it: "$2y$10$...", "$6$...", "$y$..."
};

// The [auth] table (conf/auth.h).
struct Auth {
  std::string usersFile;  // resolved against the configuration folder; "": no users
  Where usersWhere;
  std::string realm = "tolmfsd";
  bool plainHttpPasswords = false;  // passwords accepted over plain HTTP off loopback
  int64_t maxFailures = 10;         // failed logins of one address within the window
  int64_t failureWindow = 60;       // seconds; also how long an address is then refused
  std::vector<User> users;          // the password file's, in its order

  bool HasUsers() const { return !usersFile.empty(); }
};

// Where locks are kept, and what the lock manager grants: `locks` (a
// string, the store) and `locks_prefix`, or a [locks] table with store,
// prefix and max_timeout.
inline constexpr const char* kMemoryLocks = "memory";
struct Locks {
  // kMemoryLocks (this process alone), or the URL of a Redis that every
  // instance serving the same folders shares ("redis://127.0.0.1:6379/0",
  // "redis+unix:///run/redis/redis.sock").
  std::string store = kMemoryLocks;
  std::string prefix = "tolmfsd:";  // put before every key in Redis
  Where where;                      // of the store
  // The longest lock, in seconds: a longer request and one for no expiry
  // get this. Unset: what the client asks.
  std::optional<uint64_t> maxTimeout;
};

// [limits]: what clients may hold, and for how long. Unset: the server's
// own default (platform/server/server.h), which applies without a file too.
struct Limits {
  std::optional<uint64_t> idleTimeout;     // idle_timeout: seconds a connection may wait idle
  std::optional<uint64_t> bodyGrace;       // body_grace: seconds a body is waited for at will
  std::optional<uint64_t> bodyMinRate;     // body_min_rate: bytes a second after that; 0: none
  std::optional<uint64_t> maxUploads;      // max_uploads: bodies still to come at once; 0: any
  std::optional<uint64_t> headerBudget;    // header_budget: bytes of unfinished headers; 0: any
  std::optional<uint64_t> maxConnections;  // max_connections: the cap; 0: from the descriptor limit
  bool operator==(const Limits&) const = default;
};

struct Config {
  std::string file;            // the path it was read from
  std::vector<Listen> listen;  // empty: every address, -p's port
  bool trace = true;           // the file-system trace on standard output
  Tls tls;
  std::vector<Share> shares;  // empty: the built-in root folders
  Compat compat;              // what clients get beyond the fixed answers
  Locks locks;
  Limits limits;
  Auth auth;

  // "FILE:LINE:COLUMN: what", the form of every message about the file.
  std::string At(const Where& where, std::string_view what) const;
};

using ConfigPtr = std::shared_ptr<const Config>;

// The path of the file inside folder.
std::string FilePath(const std::string& folder);

// Reads FilePath(folder). No file: null and no error. A file that cannot be
// read or parsed, an unknown setting, a value of the wrong type or out of
// range, a share whose folder is missing: null and *err holds one line
// (without its newline) in the form of Config::At.
ConfigPtr Load(const std::string& folder, platform::Error* err);

// The same over text, as if read from file (tests, and Load itself).
// Relative share paths are resolved against the working directory, TLS
// files against folder.
ConfigPtr Parse(std::string_view text, const std::string& file, const std::string& folder,
                platform::Error* err);

}  // namespace conf
