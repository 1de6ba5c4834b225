/*
 * Builds a checked Config from the text of a configuration file. Load reads the file and passes
 * its text to Parse, which sets defaults, parses the TOML and lets a Reader dispatch each
 * top-level setting to its function through TopLevelKeys. These functions write into the one
 * Config the Reader holds, and the first error stops the reading. FinishAuth comes last because it
 * needs every share and the password file's path. The caller gets either a complete Config or a
 * null pointer.
 */
#include "conf/config.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include "conf/auth.h"
#include "conf/locks.h"
#include "conf/reader.h"
#include "platform/path/path.h"

namespace conf {

using platform::Error;

std::string Config::At(const Where& where, std::string_view what) const {
  std::string out = file;
  out += ':' + std::to_string(where.line) + ':' + std::to_string(where.column) + ": ";
  out.append(what);
  return out;
}

std::string FilePath(const std::string& folder) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + kFileName;
}

namespace {

// Makes a path absolute against the working directory and cleans it. If getcwd fails, for instance
// because the directory was removed or its path exceeds the buffer, "." stands in and the result
// stays relative.
std::string absolute(std::string_view p) {
  if (p.starts_with('/')) return path::Clean(p);
  char buf[4096];
  std::string cwd = getcwd(buf, sizeof buf) ? buf : ".";
  return path::Clean(cwd + "/" + std::string(p));
}

std::string inFolder(const std::string& folder, std::string_view name) {
  if (name.starts_with('/')) return std::string(name);
  std::string out = folder;
  if (!out.empty() && out.back() != '/') out += '/';
  return out.append(name);
}

// "host:port", "[v6]:port", ":port", or a host alone (the port then
// comes from the command line).
bool validAddress(std::string_view a) {
  std::string_view host = a, port;
  if (a.starts_with('[')) {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    host = a.substr(1, close - 1);
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      // A colon announces a port, so "[::1]:" is refused while "[::1]" alone passes.
      if (port.empty()) return false;
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) return false;
  } else {
    // The last colon splits off the port. An IPv6 address without brackets fails as a result:
    // "::1" gives the host ":", which is no IPv4 address.
    size_t colon = a.rfind(':');
    if (colon != std::string_view::npos) {
      host = a.substr(0, colon);
      port = a.substr(colon + 1);
      if (port.empty()) return false;
    }
    in_addr v4;
    if (!host.empty() && inet_pton(AF_INET, std::string(host).c_str(), &v4) != 1) return false;
    // An empty host means every address, but only with a port behind it: ":9000" passes and ""
    // does not.
    if (host.empty() && colon == std::string_view::npos) return false;
  }
  if (!port.empty()) {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // The number must use up the whole text, so "90x" fails, as does 65536; port 0 is accepted.
    if (ec != std::errc() || end != port.data() + port.size() || n > 65535) return false;
  }
  return true;
}

bool validShareName(std::string_view n) {
  if (n.empty() || n == "." || n == "..") return false;
  // Bytes are taken as unsigned so that those of UTF-8 names, 0x80 and up, do not count as
  // negative and fall under the control characters.
  for (unsigned char c : n)
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  return true;
}

void readListen(Reader& r, const toml::node& v) {
  const toml::array* list = r.Array(v, "listen");
  if (list == nullptr) return;
  if (list->empty()) return r.Fail(v, "listen: give at least one address");
  for (const toml::node& item : *list) {
    std::string a;
    if (!r.String(item, "listen", &a)) return;
    if (!validAddress(a))
      return r.Fail(item, "listen: address \"" + a +
                              "\" does not parse (use \"127.0.0.1:9000\" or \"[::1]:9000\")");
    r.config().listen.push_back({a, Reader::WhereOf(item)});
  }
}

// Either setting may be left out: Parse has already filled in cert.pem and key.pem, which these
// handlers replace.
void readTls(Reader& r, const toml::node& v) {
  const toml::table* t = r.Table(v, "tls");
  if (t == nullptr) return;
  static const Reader::Keys kKeys = {
      {"cert",
       [](Reader& r, const toml::node& v) {
         std::string s;
         if (r.String(v, "tls.cert", &s)) r.config().tls.cert = inFolder(r.folder(), s);
       }},
      {"key",
       [](Reader& r, const toml::node& v) {
         std::string s;
         if (r.String(v, "tls.key", &s)) r.config().tls.key = inFolder(r.folder(), s);
       }},
  };
  r.Each(*t, "tls.", kKeys);
}

// Collects one share in a local and adds it to the configuration only after every check has
// passed. The handlers capture that local, so unlike the other tables this one is built anew for
// each share.
void readShare(Reader& r, const toml::node& v) {
  const toml::table* t = r.Table(v, "share");
  if (t == nullptr) return;
  Share s;
  s.where = Reader::WhereOf(v);
  bool hasName = false, hasPath = false;
  std::string path;
  Reader::Keys keys = {
      {"name",
       [&](Reader& r, const toml::node& n) {
         hasName = r.String(n, "share.name", &s.name);
         if (hasName && !validShareName(s.name)) {
           hasName = false;
           r.Fail(n, "share.name \"" + s.name +
                         "\": must be one path segment (not empty, no \"/\", not \".\" or \"..\")");
         }
         // Compares with the shares already stored, so of two with one name the later is reported.
         for (const Share& other : r.config().shares)
           if (hasName && other.name == s.name) {
             hasName = false;
             r.Fail(n, "share.name \"" + s.name + "\": two shares have this name");
           }
       }},
      {"path",
       [&](Reader& r, const toml::node& n) {
         hasPath = r.String(n, "share.path", &path);
         s.pathWhere = Reader::WhereOf(n);
       }},
      {"read_only",
       [&](Reader& r, const toml::node& n) { r.Bool(n, "share.read_only", &s.readOnly); }},
  };
  AddShareRightsKeys(keys, s);
  r.Each(*t, "share.", keys);
  // Ends here on an earlier error, so that it is not followed by a message about a missing name or
  // path.
  if (r.failed()) return;
  if (!hasName) return r.Fail(v, "share: name is missing");
  if (!hasPath) return r.Fail(v, "share \"" + s.name + "\": path is missing");
  // A relative share path starts from the working directory, unlike the certificate, key and
  // password files, which start from the configuration folder.
  s.path = absolute(path);
  struct stat st;
  // stat follows symbolic links, so a link to a folder is accepted as a share.
  if (stat(s.path.c_str(), &st) != 0)
    return r.FailAt(s.pathWhere,
                    "share \"" + s.name + "\": path " + s.path + ": " + Error::Reason(errno));
  if (!S_ISDIR(st.st_mode))
    return r.FailAt(s.pathWhere, "share \"" + s.name + "\": path " + s.path + ": not a folder");
  r.config().shares.push_back(std::move(s));
}

void readShares(Reader& r, const toml::node& v) {
  const toml::array* list = r.Array(v, "share");
  if (list == nullptr) return;
  for (const toml::node& item : *list) {
    readShare(r, item);
    if (r.failed()) return;
  }
}

// Each [limits] setting: its name, its range and where it goes.
struct LimitKey {
  std::string_view name;
  int64_t min, max;
  // Optional, so a limit missing from the file stays apart from one set to 0.
  std::optional<uint64_t> Limits::*field;
};
constexpr int64_t kLongest = 4294967295;  // seconds: beyond any use, and far from overflow
constexpr LimitKey kLimitKeys[] = {
    {"idle_timeout", 1, kLongest, &Limits::idleTimeout},
    {"body_grace", 1, kLongest, &Limits::bodyGrace},
    {"body_min_rate", 0, 1000000000, &Limits::bodyMinRate},
    {"max_uploads", 0, 1000000000, &Limits::maxUploads},
    {"header_budget", 0, 1000000000000, &Limits::headerBudget},
    {"max_connections", 0, 1000000000, &Limits::maxConnections},
};

void readLimits(Reader& r, const toml::node& v) {
  const toml::table* t = r.Table(v, "limits");
  if (t == nullptr) return;
  static const Reader::Keys kKeys = [] {
    Reader::Keys keys;
    // Capturing the row by reference is sound because kLimitKeys lives as long as the program.
    for (const LimitKey& k : kLimitKeys)
      keys.emplace_back(k.name, [&k](Reader& r, const toml::node& v) {
        int64_t n;
        // Every minimum in the table is 0 or 1, so the value that passes the range check is not
        // negative and the cast keeps it. A row with a negative minimum would break this.
        if (r.Int(v, "limits." + std::string(k.name), k.min, k.max, &n))
          r.config().limits.*k.field = uint64_t(n);
      });
    return keys;
  }();
  r.Each(*t, "limits.", kKeys);
}

}  // namespace

// The settings of the file's top level, each read by its own function.
const Reader::Keys& TopLevelKeys() {
  static const Reader::Keys kKeys = {
      {"listen", readListen},
      {"trace", [](Reader& r, const toml::node& v) { r.Bool(v, "trace", &r.config().trace); }},
      {"tls", readTls},
      {"share", readShares},
      {"compat", ReadCompat},
      {"proxy", ReadProxy},
      {"limits", readLimits},
      {"auth", ReadAuth},
      {"locks", ReadLocks},
      {"locks_prefix", ReadLocksPrefix},
  };
  return kKeys;
}

ConfigPtr Parse(std::string_view text, const std::string& file, const std::string& folder,
                Error* err) {
  *err = {};
  auto c = std::make_shared<Config>();
  c->file = file;
  // The defaults are set before the file is read, so a [tls] table overrides them.
  c->tls.cert = inFolder(folder, "cert.pem");
  c->tls.key = inFolder(folder, "key.pem");
  toml::table root;
  try {
    root = toml::parse(text, file);
  } catch (const toml::parse_error& e) {
    // toml++ reports a syntax error by throwing; its position is put in the same form as the
    // errors of the Reader.
    Where at{e.source().begin.line, e.source().begin.column};
    *err = Error::New(c->At(at, std::string(e.description())));
    return nullptr;
  }
  Reader r(*c, folder, err);
  r.Each(root, "", TopLevelKeys());
  // Runs only when the tables were read without error, as it relies on complete shares and
  // settings.
  if (!*err) FinishAuth(r);
  if (*err) return nullptr;
  return c;
}

// A null result has two meanings: with *err empty there is no configuration file, with *err set it
// could not be read or was refused. Callers have to look at both.
ConfigPtr Load(const std::string& folder, Error* err) {
  *err = {};
  const std::string file = FilePath(folder);
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // A configuration folder that is a file holds no file either.
    if (errno == ENOENT || errno == ENOTDIR) return nullptr;
    *err = Error::New(file + ": " + Error::Reason(errno));
    return nullptr;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    *err = Error::New(file + ": " + Error::Reason(errno));
    return nullptr;
  }
  return Parse(text.str(), file, folder, err);
}

}  // namespace conf
