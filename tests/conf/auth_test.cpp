// Users and rights in the configuration: the password file's lines, the
// [auth] table, the share settings read, write and public, and the check
// that keeps passwords off plain HTTP.
#include "conf/auth.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace conf {
namespace {

// Made by htpasswd -B, mkpasswd -m sha-512 (with and without rounds) and
// mkpasswd -m yescrypt.
constexpr const char* kBcrypt = "$2y$05$07kQjhhhvmvc6d/s9BiTxOYR0uoA9Dhmw5tbHe6vlCMhBYJrLouhm";
// Together with the $2y$ hash above this covers both accepted bcrypt prefixes; $2a$ appears among
// the refused lines below.
constexpr const char* kBcryptB = "$2b$04$vBQcbcqsSPROJfSHDmD.wOYolYMZA3YOkLlWGeUJ/7bbm0u2badUa";
constexpr const char* kSha512 =
    "$6$ZPQ5JtN0/I3fiIZ6$H7kOCh7cR9ai25XopoPnSKb4yzWxd/eLlUCCl0MnGmuDFkTJK.EoMHSoL7b94iXVDyQ66tkR."
    "UwrG81X6XLsl.";
constexpr const char* kSha512Rounds =
    "$6$rounds=10000$ORPAiYTqL0EUF.Nt$SCAGgb8lMRD8bpjWORbB0mnyL9ZYh7wMK.RaNzkwPmwQdmqFnbUFaI43Mv419"
    "Uv7haJ1MPNE5g6hb2rZDwC/3/";
constexpr const char* kYescrypt =
    "$y$j9T$diEaUQCo/AVdoikHcrHJY.$t1P2/.JbzotpuujFOu6DbgqijMfCQHHRxXlt1DUpvq8";

// Builds one name:hash record with its newline, so that calls can be joined into a whole password
// file.
std::string line(std::string_view name, std::string_view hash) {
  return std::string(name) + ":" + std::string(hash) + "\n";
}

TEST(Users, AcceptsTheSlowHashesAndSkipsBlankAndCommentLines) {
  std::string text = "# made by htpasswd -B\n" + line("alice", kBcrypt) + "\n" +
                     line("bob", kBcryptB) + line("carol", kSha512) + line("dave", kSha512Rounds) +
                     "\r\n" + line("émile", kYescrypt);
  text.pop_back();  // the last line without its newline
  text += "\r";     // and in CRLF form
  std::vector<User> users;
  platform::Error err;
  ASSERT_TRUE(ParseUsers(text, "pw", &users, &err)) << err.Text();
  ASSERT_EQ(users.size(), 5u);
  EXPECT_EQ(users[0].name, "alice");
  EXPECT_EQ(users[0].hash, kBcrypt);
  EXPECT_EQ(users[3].hash, kSha512Rounds);
  EXPECT_EQ(users[4].name, "émile");
  // Equality here also shows that the carriage return at the very end of the text is not taken as
  // part of the hash.
  EXPECT_EQ(users[4].hash, kYescrypt);
}

TEST(Users, EachRefusedLineNamesFileLineAndReason) {
  struct Case {
    std::string line;
    std::string message;  // after "pw:2: "
  };
  // Ends the messages about the kind or form of a hash and the one about a missing colon. Those
  // about the user name, a duplicate or a second colon are expected without it.
  const std::string use = "; use htpasswd -B";
  // The malformed entries are near misses: a bcrypt hash cut to 59 of its 60 characters, one with
  // cost 99, a sha512-crypt hash with one character too many, and a yescrypt hash that stops
  // early.
  const Case cases[] = {
      {"carol:$apr1$WhTC3zgH$KhKqQ37iLa1bLY6RtyD4n1",
       "user \"carol\": the password is hashed with Apache's MD5 ($apr1$, the default of "
       "htpasswd without -B), which is not accepted" +
           use},
      {"dave:{SHA}GpHWL3ymc5liWkNopqtdSjuqYHM=",
       "user \"dave\": the password is hashed with unsalted SHA-1 ({SHA}, htpasswd -s), which is "
       "not accepted" +
           use},
      {"erin:plaintext",
       "user \"erin\": the password is not hashed with bcrypt, sha512-crypt or yescrypt (plain "
       "text or DES crypt)" +
           use},
      {"erin:",
       "user \"erin\": the password is not hashed with bcrypt, sha512-crypt or yescrypt "
       "(plain text or DES crypt)" +
           use},
      {"fay:$1$abc$Wm0ZKx5wBPNn4sLD5Sw7x/",
       "user \"fay\": the password is hashed with MD5-crypt ($1$), which is not accepted" + use},
      {"gus:$5$abc$Wm0ZKx5wBPNn4sLD5Sw7x/",
       "user \"gus\": the password is hashed with sha256-crypt ($5$), which is not accepted" + use},
      {"hal:$2a$05$07kQjhhhvmvc6d/s9BiTxOYR0uoA9Dhmw5tbHe6vlCMhBYJrLouhm",
       "user \"hal\": the password is hashed with bcrypt's old variant $2a$, which is not "
       "accepted" +
           use},
      {"ida:$7$CU..../....abc$xyz",
       "user \"ida\": the password is hashed with a method that is not accepted" + use},
      {"jo:" + std::string(kBcrypt).substr(0, 59), "user \"jo\": malformed bcrypt hash" + use},
      {"jo:$2y$99$07kQjhhhvmvc6d/s9BiTxOYR0uoA9Dhmw5tbHe6vlCMhBYJrLouhm",
       "user \"jo\": malformed bcrypt hash" + use},
      {"kim:" + std::string(kSha512) + "x", "user \"kim\": malformed sha512-crypt hash" + use},
      {"lu:$y$j9T$diEaUQCo/AVdoikHcrHJY.$t1P2", "user \"lu\": malformed yescrypt hash" + use},
      {"mo:" + std::string(kBcrypt) + ":comment",
       "user \"mo\": a \":\" after the hash (each line is name:hash)"},
      {"no-colon-here", "no \":\" between name and hash (each line is name:hash)" + use},
      {":" + std::string(kBcrypt), "a line without a user name"},
      {"ta\tb:" + std::string(kBcrypt), "a user name that is not printable UTF-8"},
      {"\xff\xfe:" + std::string(kBcrypt), "a user name that is not printable UTF-8"},
      {"alice:" + std::string(kSha512), "user \"alice\": already on line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<User> users;
    platform::Error err;
    EXPECT_FALSE(ParseUsers(line("alice", kBcrypt) + c.line + "\n" + line("zed", kBcrypt), "pw",
                            &users, &err));
    EXPECT_EQ(err.Text(), "pw:2: " + c.message);
  }
}

// A configuration folder with a password file in it.
class AuthConfig : public ::testing::Test {
 protected:
  // Runs before each test, so every test has a folder of its own and may add files to it. Only
  // alice and bob are users here; the cases that name carol or dan depend on that.
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/conf-auth-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Serves as the folder behind "@", and also as the users_file that turns out to be a
    // directory.
    std::filesystem::create_directory(dir_ + "/share");
    write("htpasswd", line("alice", kBcrypt) + line("bob", kSha512));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test goes on to parse it.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  // Parses text with "@" standing for the share folder.
  ConfigPtr parse(std::string text, platform::Error* err) {
    // The search restarts from the beginning after each replacement and ends because the inserted
    // path has no "@" of its own. It lengthens only the path lines, so the columns expected on
    // other lines do not depend on the folder's name.
    for (size_t at; (at = text.find('@')) != std::string::npos;)
      text.replace(at, 1, dir_ + "/share");
    // "t.toml" is just the name that messages begin with; no such file is written. Relative paths
    // in the text are resolved against dir_, so "htpasswd" becomes dir_ + "/htpasswd".
    return Parse(text, "t.toml", dir_, err);
  }

  std::string dir_;
};

// Three shares on the same folder differ only in their rights: none given, both lists given, and
// public with an empty write list.
TEST_F(AuthConfig, DefaultsAndGivenRights) {
  platform::Error err;
  ConfigPtr c = parse(R"([auth]
users_file = "htpasswd"
[[share]]
name = "all"
path = "@"
[[share]]
name = "family"
path = "@"
read = ["alice", "bob"]
write = ["alice"]
[[share]]
name = "pub"
path = "@"
public = true
write = []
)",
                      &err);
  ASSERT_TRUE(c) << err.Text();
  EXPECT_EQ(c->auth.usersFile, dir_ + "/htpasswd");
  // The table sets users_file alone, so this value and the four settings checked after it are the
  // defaults.
  EXPECT_EQ(c->auth.realm, "tolmfsd");
  EXPECT_FALSE(c->auth.plainHttpPasswords);
  EXPECT_EQ(c->auth.maxFailures, 10);
  EXPECT_EQ(c->auth.failureWindow, 60);
  ASSERT_EQ(c->auth.users.size(), 2u);
  EXPECT_EQ(c->auth.users[1].name, "bob");
  ASSERT_EQ(c->shares.size(), 3u);
  // read defaults to every user, write to the readers.
  EXPECT_EQ(*c->shares[0].read, std::vector<std::string>{"*"});
  EXPECT_EQ(*c->shares[0].write, std::vector<std::string>{"*"});
  EXPECT_FALSE(c->shares[0].publicRead);
  EXPECT_EQ(*c->shares[1].read, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(*c->shares[1].write, std::vector<std::string>{"alice"});
  EXPECT_TRUE(c->shares[2].publicRead);
  // An empty list that is written out stays empty; only a missing write setting falls back to the
  // readers.
  EXPECT_TRUE(c->shares[2].write->empty());
}

TEST_F(AuthConfig, WithoutTheTableNoUsers) {
  platform::Error err;
  ConfigPtr c = parse("[[share]]\nname = \"a\"\npath = \"@\"\n", &err);
  ASSERT_TRUE(c) << err.Text();
  EXPECT_FALSE(c->auth.HasUsers());
  // Without users the read list stays unset and is not filled with "*", so it must be tested
  // before it is dereferenced.
  EXPECT_FALSE(c->shares[0].read);
}

TEST_F(AuthConfig, EachBadSettingEndsWithOneLine) {
  // The second line is the faulty one. Its message starts with the password file's own path and
  // line, where the other cases point into t.toml.
  write("dup", line("alice", kBcrypt) + line("alice", kBcrypt));
  struct Case {
    const char* text;
    // A std::string because several messages contain dir_, which is known only at run time. The
    // text can stay a literal, since parse fills in the folder for "@".
    std::string message;
  };
  // Positions are line and column counted from 1. A bad value is reported where it starts: in
  // users_file = "missing" the opening quote is column 14. An unknown setting is reported at its
  // key, column 1. A wrong name inside a list is reported at the list's opening bracket, as in 6:8
  // for carol. The numeric cases lie just outside their limits, 0 below 1 and 86401 above 86400.
  const Case cases[] = {
      {"[auth]\nusers_file = \"missing\"\n",
       "t.toml:2:14: auth.users_file: " + dir_ + "/missing: no such file or directory"},
      {"[auth]\nusers_file = \"share\"\n",
       "t.toml:2:14: auth.users_file: " + dir_ + "/share: is a directory"},
      {"[auth]\nusers_file = \"\"\n",
       "t.toml:2:14: auth.users_file: give the password file's path"},
      {"[auth]\nusers_file = \"dup\"\n", dir_ + "/dup:2: user \"alice\": already on line 1"},
      {"[auth]\nusers = \"x\"\n", "t.toml:2:1: unknown setting \"auth.users\""},
      {"[auth]\nrealm = \"a\\\"b\"\n",
       "t.toml:2:9: auth.realm: printable text without \" or \\, please"},
      {"[auth]\nrealm = 5\n", "t.toml:2:9: auth.realm: expected a string, got an integer"},
      {"[auth]\nmax_failures = 0\n", "t.toml:2:16: auth.max_failures: 0 is outside 1 to 1000000"},
      {"[auth]\nfailure_window = 86401\n",
       "t.toml:2:18: auth.failure_window: 86401 is outside 1 to 86400"},
      {"[auth]\nplain_http_passwords = \"yes\"\n",
       "t.toml:2:24: auth.plain_http_passwords: expected true or false, got a string"},
      {"[[share]]\nname = \"a\"\npath = \"@\"\nread = [\"alice\"]\n",
       "t.toml:4:8: share \"a\": read, write and public need users: set auth.users_file"},
      {"[[share]]\nname = \"a\"\npath = \"@\"\npublic = true\n",
       "t.toml:4:10: share \"a\": read, write and public need users: set auth.users_file"},
      {"[auth]\nusers_file = \"htpasswd\"\n[[share]]\nname = \"a\"\npath = \"@\"\nread = "
       "[\"alice\", \"carol\"]\n",
       "t.toml:6:8: share \"a\": read names \"carol\", who is not a user of " + dir_ + "/htpasswd"},
      {"[auth]\nusers_file = \"htpasswd\"\n[[share]]\nname = \"a\"\npath = \"@\"\nwrite = "
       "[\"dan\"]\n",
       "t.toml:6:9: share \"a\": write names \"dan\", who is not a user of " + dir_ + "/htpasswd"},
      {"[auth]\nusers_file = \"htpasswd\"\n[[share]]\nname = \"a\"\npath = \"@\"\nread = [\"\"]\n",
       "t.toml:6:8: share.read: an empty user name"},
      {"[auth]\nusers_file = \"htpasswd\"\n[[share]]\nname = \"a\"\npath = \"@\"\nread = "
       "\"alice\"\n",
       "t.toml:6:8: share.read: expected a list, got a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    platform::Error err;
    EXPECT_FALSE(parse(c.text, &err));
    EXPECT_EQ(err.Text(), c.message);
  }
}

TEST(Loopback, AddressesThatStayOnThisMachine) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:9000", true},        {"127.9.8.7:1", true},     {"[::1]:9000", true},
      {"[::ffff:127.0.0.1]:80", true}, {"127.0.0.1", true},       {":9000", false},
      {"0.0.0.0:9000", false},         {"[::]:9000", false},      {"192.168.1.2:9000", false},
      {"[::ffff:10.0.0.1]:80", false}, {"128.0.0.1:9000", false},
  };
  for (const auto& [address, loopback] : cases) EXPECT_EQ(IsLoopback(address), loopback) << address;
}

TEST(PlainHttp, RefusedWithUsersOffLoopbackUnlessAllowedOrTls) {
  // Filled in by hand, without parsing, so the password file need not exist and auth.users stays
  // empty. A non-empty usersFile is enough to make the check apply.
  Config c;
  c.file = "t.toml";
  c.auth.usersFile = "/x/htpasswd";
  // Shows up in the message as t.toml:2:14.
  c.auth.usersWhere = {2, 14};
  // The loopback address comes first, so the check has to look past it and name the second one.
  const std::vector<std::string> open = {"127.0.0.1:9000", "0.0.0.0:9000"};
  EXPECT_EQ(PlainHttpRefusal(c, open, false),
            "t.toml:2:14: auth.users_file: passwords would cross the network in plain text on "
            "0.0.0.0:9000, which is not a loopback address: serve HTTPS (-s), listen on loopback "
            "addresses only, or set plain_http_passwords = true in [auth]");
  EXPECT_EQ(PlainHttpRefusal(c, {"127.0.0.1:9000", "[::1]:9000"}, false), "");
  // From here on the open addresses stay the same, and one condition at a time lifts the refusal:
  // TLS, the explicit setting, then no password file.
  EXPECT_EQ(PlainHttpRefusal(c, open, true), "");
  c.auth.plainHttpPasswords = true;
  EXPECT_EQ(PlainHttpRefusal(c, open, false), "");
  // Switched back first, so that the last empty result can come only from the cleared usersFile.
  c.auth.plainHttpPasswords = false;
  c.auth.usersFile.clear();
  EXPECT_EQ(PlainHttpRefusal(c, open, false), "");
}

}  // namespace
}  // namespace conf
