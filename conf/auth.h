// Users and rights in the configuration file: the [auth] table, the share
// settings read, write and public, and the password file [auth] names.
//
// The password file has the format of Apache's htpasswd: one "name:hash"
// a line, as `htpasswd -B` and `mkpasswd` make them. Only hashes that are
// slow by design are accepted: bcrypt ($2y$, $2b$), sha512-crypt ($6$) and
// yescrypt ($y$). Blank lines and lines that begin with "#" are skipped.
// Any other line stops the load with one message naming the file and the
// line: "./config/htpasswd:3: user "bob": ...".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "conf/config.h"
#include "conf/reader.h"

namespace toml {
inline namespace v3 {
class node;
}
}  // namespace toml

namespace conf {

// Reads the [auth] table (TopLevelKeys names it).
void ReadAuth(Reader& r, const toml::node& v);

// Adds read, write and public to the settings of one [[share]] table.
void AddShareRightsKeys(Reader::Keys& keys, Share& share);

// After the whole file is read: reads the password file, checks every name
// the shares give against it and fills in the defaults of read and write.
void FinishAuth(Reader& r);

// Parses the text of a password file (named file in messages). False, with
// *err holding the one line, at the first line that is not accepted.
bool ParseUsers(std::string_view text, const std::string& file, std::vector<User>* users,
                platform::Error* err);

// Whether a listen address ("127.0.0.1:9000", "[::1]:9000", ":9000")
// reaches this machine only. Every address (no host) does not.
bool IsLoopback(std::string_view address);

// With users configured and no TLS: the message refusing to serve when a
// listen address is not loopback and plain-text passwords are not allowed;
// "" when serving is fine. addresses are the ones the server listens on.
std::string PlainHttpRefusal(const Config& config, const std::vector<std::string>& addresses,
                             bool tls);

}  // namespace conf
