// The [compat] and [proxy] tables: what a file without them gives, each
// switch turned off, and the errors, each at its line and column.
#include <gtest/gtest.h>

#include <string>

#include "conf/config.h"

namespace {

// The fixed name t.toml is what the error texts in the last test begin with.
conf::ConfigPtr parse(std::string_view text, platform::Error* err) {
  return conf::Parse(text, "t.toml", "/cfg", err);
}

TEST(Compat, EverythingIsOnUnlessTheFileTurnsItOff) {
  platform::Error err;
  conf::ConfigPtr c = parse("", &err);
  ASSERT_TRUE(c) << err.Text();
  const conf::Compat& on = c->compat;
  EXPECT_TRUE(on.lockDiscovery && on.shareRoot && on.folderPage && on.proppatchFolders &&
              on.modificationTimes && on.quota);
  EXPECT_TRUE(on.trustedProxies.empty());

  struct Case {
    const char* setting;
    // A pointer to member ties the key's spelling in the file to the field it must set, so one
    // loop can write the text and read the result.
    bool conf::Compat::*member;
  } cases[] = {
      {"lockdiscovery", &conf::Compat::lockDiscovery},
      {"share_root", &conf::Compat::shareRoot},
      {"folder_page", &conf::Compat::folderPage},
      {"proppatch_folders", &conf::Compat::proppatchFolders},
      {"modification_times", &conf::Compat::modificationTimes},
      {"quota", &conf::Compat::quota},
  };
  for (const Case& k : cases) {
    c = parse(std::string("[compat]\n") + k.setting + " = false\n", &err);
    ASSERT_TRUE(c) << err.Text();
    // All six switches are looked at for each one turned off: with quota = false the other five
    // must stay true and quota itself must be false, so a key wired to the wrong field fails
    // twice.
    for (const Case& other : cases)
      EXPECT_EQ(c->compat.*other.member, other.member != k.member)
          << k.setting << " " << other.setting;
  }
}

TEST(Compat, TrustedProxies) {
  platform::Error err;
  conf::ConfigPtr c = parse("[proxy]\ntrusted = [\"127.0.0.1\", \"fd00::/8\"]\n", &err);
  ASSERT_TRUE(c) << err.Text();
  ASSERT_EQ(c->compat.trustedProxies.size(), 2u);
  // The addresses checked carry a port, with IPv6 in brackets, while the list entries have none.
  // The results keep the order of the list.
  EXPECT_TRUE(c->compat.trustedProxies[0].Contains("127.0.0.1:4000"));
  EXPECT_TRUE(c->compat.trustedProxies[1].Contains("[fd00::7]:4000"));
}

TEST(Compat, ErrorsNameTheLineAndColumn) {
  // A wrong value is reported at the value, an unknown key at the key: in "quota = 1" the 1 stands
  // in column 9, while folderpage starts in column 1. A bad list element has its own column, 12,
  // one after the bracket.
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"[compat]\nquota = 1\n", "t.toml:2:9: compat.quota: expected true or false, got an integer"},
      {"[compat]\nfolderpage = true\n", "t.toml:2:1: unknown setting \"compat.folderpage\""},
      {"compat = true\n", "t.toml:1:10: compat: expected a table, got a boolean"},
      {"[proxy]\ntrusted = [\"10.0.0.1/8\"]\n",
       "t.toml:2:12: proxy.trusted: \"10.0.0.1/8\" is no address or network (use \"127.0.0.1\", "
       "\"::1\" or \"10.0.0.0/8\")"},
      {"[proxy]\ntrusted = \"127.0.0.1\"\n",
       "t.toml:2:11: proxy.trusted: expected a list, got a string"},
      {"[proxy]\ntrusted = [1]\n", "t.toml:2:12: proxy.trusted: expected a string, got an integer"},
      {"[proxy]\ntrust = []\n", "t.toml:2:1: unknown setting \"proxy.trust\""},
  };
  for (const Case& k : cases) {
    // A fresh Error for each case, so a text left by the case before cannot satisfy the
    // comparison.
    platform::Error err;
    EXPECT_EQ(parse(k.text, &err), nullptr) << k.text;
    EXPECT_EQ(err.Text(), k.err);
  }
}

}  // namespace
