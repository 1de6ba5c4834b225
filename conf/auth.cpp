#include "conf/auth.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "platform/base/utf8.h"

namespace conf {

using platform::Error;

namespace {

// Appended where making the line anew with htpasswd helps: when the colon is missing or the hash
// is refused.
constexpr std::string_view kUseBcrypt = "; use htpasswd -B";

// Resolves a name against the configuration folder: "conf" and "htpasswd" give "conf/htpasswd",
// while "/etc/htpasswd" stays as it is. An empty folder leaves the bare name, relative to the
// working directory.
std::string inFolder(const std::string& folder, std::string_view name) {
  if (name.starts_with('/')) return std::string(name);
  std::string out = folder;
  if (!out.empty() && out.back() != '/') out += '/';
  return out.append(name);
}

std::string quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

// The whole file; false with errno set when it cannot be read.
bool readWhole(const std::string& path, std::string* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Opening a folder read-only succeeds, so folders are turned away here, before the first read.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
    close(fd);
    errno = e;
    return false;
  }
  char buf[16384];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out->append(buf, size_t(n));
  // close may change errno, so the value left by read is kept across it for the caller's message.
  // n is 0 at the end of the file and -1 after a failed read.
  const int e = errno;
  close(fd);
  errno = e;
  return n == 0;
}

// The characters of crypt(3)'s base-64 encoding.
bool cryptChars(std::string_view s) {
  for (char c : s)
    if (!(c == '.' || c == '/' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
          (c >= 'a' && c <= 'z')))
      return false;
  // An empty part does not pass, so a caller that permits one, as for the sha512-crypt salt, has
  // to test for it first.
  return !s.empty();
}

bool digits(std::string_view s) {
  // Without this the loop would accept an empty string, and "rounds=$" would pass as a number.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "$2y$NN$" and 53 characters: the cost, then salt and hash.
bool wellFormedBcrypt(std::string_view h) {
  // The size is tested first so that the indexes after it exist: 7 characters for "$2y$10$" and 53
  // behind them make 60. The prefix itself was matched by refusal.
  if (h.size() != 60 || h[6] != '$' || !digits(h.substr(4, 2))) return false;
  // For "$2y$10$" the digits are '1' and '0', giving 10. The digits test above keeps this
  // arithmetic within 0 to 99.
  const int cost = (h[4] - '0') * 10 + (h[5] - '0');
  return cost >= 4 && cost <= 31 && cryptChars(h.substr(7));
}

// "$6$" [ "rounds=N$" ] salt "$" and 86 characters.
bool wellFormedSha512(std::string_view h) {
  // Drops "$6$", which refusal has matched before calling.
  h.remove_prefix(3);
  if (h.starts_with("rounds=")) {
    // In "rounds=5000$" the "$" is at 11, so the four characters from 7 are the number and 12 are
    // dropped, leaving salt and hash.
    const size_t end = h.find('$');
    if (end == std::string_view::npos || !digits(h.substr(7, end - 7))) return false;
    h.remove_prefix(end + 1);
  }
  const size_t end = h.find('$');
  // A salt has at most 16 characters and may be empty. Since "$" was found, the subtraction below
  // cannot go under zero.
  if (end == std::string_view::npos || end > 16) return false;
  return (end == 0 || cryptChars(h.substr(0, end))) && h.size() - end - 1 == 86 &&
         cryptChars(h.substr(end + 1));
}

// "$y$" parameters "$" salt "$" and 43 characters.
bool wellFormedYescrypt(std::string_view h) {
  h.remove_prefix(3);
  const size_t a = h.find('$');
  if (a == std::string_view::npos || !cryptChars(h.substr(0, a))) return false;
  // With "j9T$salt$..." a is 3 and b is 8, so the salt is the 4 characters from index 4. Unlike in
  // sha512-crypt, an empty salt is refused here.
  const size_t b = h.find('$', a + 1);
  if (b == std::string_view::npos || !cryptChars(h.substr(a + 1, b - a - 1))) return false;
  return h.size() - b - 1 == 43 && cryptChars(h.substr(b + 1));
}

// One way of hashing a password, recognised by how the stored string begins. Methods that are not
// accepted are listed too, so that the message can name them.
struct Scheme {
  std::string_view prefix;
  std::string_view what;                 // as a message names it
  bool (*wellFormed)(std::string_view);  // null: never accepted
};

// The first matching prefix decides. No prefix here begins another one, so the order of the
// entries does not matter; a new entry has to keep that or stand before the shorter one.
constexpr Scheme kSchemes[] = {
    {"$2y$", "bcrypt", wellFormedBcrypt},
    {"$2b$", "bcrypt", wellFormedBcrypt},
    {"$6$", "sha512-crypt", wellFormedSha512},
    {"$y$", "yescrypt", wellFormedYescrypt},
    {"$apr1$", "Apache's MD5 ($apr1$, the default of htpasswd without -B)", nullptr},
    {"{SHA}", "unsalted SHA-1 ({SHA}, htpasswd -s)", nullptr},
    {"$1$", "MD5-crypt ($1$)", nullptr},
    {"$5$", "sha256-crypt ($5$)", nullptr},
    {"$2a$", "bcrypt's old variant $2a$", nullptr},
    {"$2x$", "bcrypt's old variant $2x$", nullptr},
};

// Why a hash is not accepted; "" when it is.
std::string refusal(std::string_view hash) {
  for (const Scheme& s : kSchemes) {
    if (!hash.starts_with(s.prefix)) continue;
    if (s.wellFormed == nullptr)
      return "the password is hashed with " + std::string(s.what) + ", which is not accepted";
    // libcrypt has the last word on the setting: a method it cannot run
    // would never verify.
    if (!s.wellFormed(hash) || crypt_checksalt(std::string(hash).c_str()) != CRYPT_SALT_OK)
      return "malformed " + std::string(s.what) + " hash";
    return "";
  }
  // An unlisted "$" prefix still looks like a crypt method; the rest, an empty hash included,
  // falls to the last message. None of the messages repeats the hash field, which may hold a
  // password in plain text.
  if (hash.starts_with('$')) return "the password is hashed with a method that is not accepted";
  return "the password is not hashed with bcrypt, sha512-crypt or yescrypt (plain text or DES "
         "crypt)";
}

// The setting's names must be users of the file, or "*".
bool knownNames(Reader& r, const Share& s, const std::vector<std::string>& list,
                std::string_view setting, const std::map<std::string, size_t, std::less<>>& users) {
  for (const std::string& name : list) {
    if (name == "*" || users.contains(name)) continue;
    // The position is that of the share's first rights setting, which may be read while the
    // unknown name stands in write; the message therefore says which setting it means.
    r.FailAt(s.rightsWhere, "share " + quoted(s.name) + ": " + std::string(setting) + " names " +
                                quoted(name) + ", who is not a user of " +
                                r.config().auth.usersFile);
    return false;
  }
  return true;
}

// Reads one list of user names into an optional, so that FinishAuth can tell a setting left out,
// which gets a default, from an empty list, which stays empty. Whether the names exist cannot be
// checked yet, as the password file is read last.
void readNames(Reader& r, const toml::node& v, std::string_view name, Share& s,
               std::optional<std::vector<std::string>>* out) {
  std::vector<std::string> list;
  if (!r.Strings(v, name, &list)) return;
  for (const std::string& n : list)
    if (n.empty()) return r.Fail(v, std::string(name) + ": an empty user name");
  if (s.rightsWhere.line == 0) s.rightsWhere = Reader::WhereOf(v);
  *out = std::move(list);
}

}  // namespace

void ReadAuth(Reader& r, const toml::node& v) {
  const toml::table* t = r.Table(v, "auth");
  if (t == nullptr) return;
  // The handlers capture nothing and reach the configuration through the Reader they are given, so
  // one table serves all calls.
  static const Reader::Keys kKeys = {
      {"users_file",
       [](Reader& r, const toml::node& v) {
         std::string s;
         if (!r.String(v, "auth.users_file", &s)) return;
         if (s.empty()) return r.Fail(v, "auth.users_file: give the password file's path");
         r.config().auth.usersFile = inFolder(r.folder(), s);
         // Kept because the file is opened only in FinishAuth, and an error there should still
         // point at this setting.
         r.config().auth.usersWhere = Reader::WhereOf(v);
       }},
      {"realm",
       [](Reader& r, const toml::node& v) {
         std::string s;
         if (!r.String(v, "auth.realm", &s)) return;
         // HTTP sends a realm as a quoted string, in which these two characters would need
         // escaping.
         if (!platform::PrintableUtf8(s) || s.find_first_of("\"\\") != std::string::npos)
           return r.Fail(v, "auth.realm: printable text without \" or \\, please");
         r.config().auth.realm = std::move(s);
       }},
      {"plain_http_passwords",
       [](Reader& r, const toml::node& v) {
         r.Bool(v, "auth.plain_http_passwords", &r.config().auth.plainHttpPasswords);
       }},
      {"max_failures",
       [](Reader& r, const toml::node& v) {
         r.Int(v, "auth.max_failures", 1, 1000000, &r.config().auth.maxFailures);
       }},
      {"failure_window",
       [](Reader& r, const toml::node& v) {
         r.Int(v, "auth.failure_window", 1, 86400, &r.config().auth.failureWindow);
       }},
  };
  r.Each(*t, "auth.", kKeys);
}

// The handlers hold a reference to s, so the share must stay alive and in place until the Reader
// has gone through its table. readShare moves it into the configuration only afterwards.
void AddShareRightsKeys(Reader::Keys& keys, Share& s) {
  keys.push_back({"read", [&s](Reader& r, const toml::node& v) {
                    readNames(r, v, "share.read", s, &s.read);
                  }});
  keys.push_back({"write", [&s](Reader& r, const toml::node& v) {
                    readNames(r, v, "share.write", s, &s.write);
                  }});
  keys.push_back({"public", [&s](Reader& r, const toml::node& v) {
                    if (r.Bool(v, "share.public", &s.publicRead) && s.rightsWhere.line == 0)
                      s.rightsWhere = Reader::WhereOf(v);
                  }});
}

bool ParseUsers(std::string_view text, const std::string& file, std::vector<User>* users,
                Error* err) {
  // After a failure the list holds the users of the lines before the bad one, so callers must go
  // by the return value.
  users->clear();
  std::map<std::string, size_t, std::less<>> seen;  // name and line
  size_t number = 0;
  while (!text.empty()) {
    // Blank lines and comments count as well, so the number matches what an editor shows.
    ++number;
    const size_t nl = text.find('\n');
    // Without a last newline nl is npos: the line is then all that remains, and text becomes
    // empty, which ends the loop.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Files with CRLF line ends are read too; a blank line in one becomes empty here and is
    // skipped.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    auto fail = [&](std::string_view what) {
      *err = Error::New(file + ":" + std::to_string(number) + ": " + std::string(what));
      return false;
    };
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return fail("no \":\" between name and hash (each line is name:hash)" +
                  std::string(kUseBcrypt));
    // The split is at the first colon, so a name cannot contain one; a second colon is reported
    // below.
    const std::string_view name = line.substr(0, colon), hash = line.substr(colon + 1);
    if (name.empty()) return fail("a line without a user name");
    if (!platform::PrintableUtf8(name)) return fail("a user name that is not printable UTF-8");
    const std::string who = "user " + quoted(name) + ": ";
    if (hash.find(':') != std::string_view::npos)
      return fail(who + "a \":\" after the hash (each line is name:hash)");
    if (std::string why = refusal(hash); !why.empty())
      return fail(who + why + std::string(kUseBcrypt));
    // A repeated name is an error rather than a replacement, and the message gives the line of its
    // first entry.
    if (auto it = seen.find(name); it != seen.end())
      return fail(who + "already on line " + std::to_string(it->second));
    seen.emplace(std::string(name), number);
    users->push_back({std::string(name), std::string(hash)});
  }
  return true;
}

void FinishAuth(Reader& r) {
  Config& c = r.config();
  if (!c.auth.HasUsers()) {
    // Rights name users, so without a password file the first share that sets any of them stops
    // the load.
    for (const Share& s : c.shares)
      if (s.rightsWhere.line != 0)
        return r.FailAt(s.rightsWhere, "share " + quoted(s.name) +
                                           ": read, write and public need users: set "
                                           "auth.users_file");
    return;
  }
  std::string text;
  if (!readWhole(c.auth.usersFile, &text))
    return r.FailAt(c.auth.usersWhere,
                    "auth.users_file: " + c.auth.usersFile + ": " + Error::Reason(errno));
  Error err;
  if (!ParseUsers(text, c.auth.usersFile, &c.auth.users, &err)) return r.FailWith(std::move(err));
  // knownNames looks only at the keys; the indexes are not used.
  std::map<std::string, size_t, std::less<>> names;
  for (size_t i = 0; i < c.auth.users.size(); ++i) names.emplace(c.auth.users[i].name, i);
  for (Share& s : c.shares) {
    if (s.read && !knownNames(r, s, *s.read, "read", names)) return;
    if (s.write && !knownNames(r, s, *s.write, "write", names)) return;
    // read is completed before write, which copies it. With read = ["ann"] alone, write becomes
    // ["ann"]; with neither, both become "*"; with write alone, read becomes "*".
    if (!s.read) s.read = std::vector<std::string>{"*"};
    if (!s.write) s.write = s.read;
  }
}

// Host names are not resolved, so "localhost" counts as not loopback, and neither does ":9000",
// whose empty host parses as no address.
bool IsLoopback(std::string_view a) {
  std::string host;
  if (a.starts_with('[')) {
    const size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    host = a.substr(1, close - 1);
  } else {
    host = a.substr(0, a.rfind(':'));
  }
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

// One address beyond loopback is enough to refuse, and the message names the first such one. With
// TLS, without users, or with plain_http_passwords set, the addresses are not looked at.
std::string PlainHttpRefusal(const Config& c, const std::vector<std::string>& addresses, bool tls) {
  if (tls || !c.auth.HasUsers() || c.auth.plainHttpPasswords) return "";
  for (const std::string& a : addresses) {
    if (IsLoopback(a)) continue;
    return c.At(c.auth.usersWhere,
                "auth.users_file: passwords would cross the network in plain text on " + a +
                    ", which is not a loopback address: serve HTTPS (-s), listen on loopback "
                    "addresses only, or set plain_http_passwords = true in [auth]");
  }
  return "";
}

}  // namespace conf
