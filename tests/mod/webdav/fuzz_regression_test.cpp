// Inputs found by the fuzz targets of fuzz/, replayed against the handler.
//
// FUZZ FINDING (fuzz_webdav_handler, input 2f c2 "dir/s.."): a Destination
// whose path has no leading "/" escaped the check that source and
// destination do not overlap, so MOVE /dir to "dir/s.." answered 201 and
// took the folder into its own subtree, where nothing reaches it any more.
//
// FUZZ FINDING (fuzz_webdav_handler, LOCK body with the owner
// "<a:href>x</a:href>" and the prefix a declared on the lockinfo element):
// the owner was echoed as the request's raw bytes, out of the namespace
// scope it was written in, so the LOCK answer had an unbound prefix (not
// well-formed) or put the owner's elements in another namespace.
#include <gtest/gtest.h>

#include <string>

#include "platform/xml/reader.h"
#include "tests/mod/webdav/harness.h"
#include "tests/support/memfs.h"

namespace {

using webdav_test::Harness;

// Reads doc to its end; *owner gets the name of the first element inside
// the first DAV: owner element. Returns the reader's error text.
std::string ownerChild(const std::string& doc, xmlx::Name* owner) {
  xmlx::Reader r(doc);
  xmlx::Token tok;
  platform::Error err;
  bool inOwner = false, found = false;
  while (r.Next(&tok, &err)) {
    if (tok.kind != xmlx::TokenKind::StartElement || found) continue;
    if (inOwner) {
      *owner = tok.name;
      found = true;
    }
    inOwner = tok.name == xmlx::Name{"DAV:", "owner"};
  }
  return err ? err.Text() : "";
}

TEST(FuzzRegression, LockOwnerKeepsItsNamespaces) {
  const std::string scope =
      "<lockscope><exclusive/></lockscope><locktype><write/></locktype>";
  auto prefixed = [](std::string p, std::string decl, std::string owner) {
    return "<" + p + ":lockinfo xmlns:" + p + "=\"DAV:\"" + decl + "><" + p + ":lockscope><" + p +
           ":exclusive/></" + p + ":lockscope><" + p + ":locktype><" + p + ":write/></" + p +
           ":locktype>" + owner + "</" + p + ":lockinfo>";
  };
  struct Case {
    std::string body;
    xmlx::Name want;
  } cases[] = {
      // As found: the owner's prefix is declared on the root.
      {prefixed("a", "", "<a:owner><a:href>x</a:href></a:owner>"), {"DAV:", "href"}},
      // A default namespace from the root.
      {"<lockinfo xmlns=\"DAV:\">" + scope + "<owner><href>x</href></owner></lockinfo>",
       {"DAV:", "href"}},
      // Declared on the owner element itself, whose tag is not echoed.
      {prefixed("D", "", "<D:owner xmlns:x=\"urn:x\"><x:me/></D:owner>"), {"urn:x", "me"}},
      {prefixed("D", " xmlns:x=\"urn:x\"", "<D:owner><x:me>y</x:me></D:owner>"), {"urn:x", "me"}},
  };
  for (const Case& c : cases) {
    testing_support::MemFS fs;
    ASSERT_FALSE(fs.AddFile("/a.txt", "a"));
    Harness h(fs);
    auto rec = h.Do("LOCK", "/a.txt", c.body);
    ASSERT_EQ(rec.status, 200) << c.body;
    xmlx::Name got;
    EXPECT_EQ(ownerChild(rec.body, &got), "") << rec.body;
    EXPECT_EQ(got.space, c.want.space) << rec.body;
    EXPECT_EQ(got.local, c.want.local) << rec.body;

    // A refresh describes the lock again, owner included.
    std::string token(rec.sentHeader.Get("Lock-Token"));
    auto refreshed = h.Do("LOCK", "/a.txt", "", {{"If", "(" + token + ")"}, {"Timeout", "Second-60"}});
    ASSERT_EQ(refreshed.status, 200) << token;
    got = {};
    EXPECT_EQ(ownerChild(refreshed.body, &got), "") << refreshed.body;
    EXPECT_EQ(got.space, c.want.space) << refreshed.body;
    EXPECT_EQ(got.local, c.want.local) << refreshed.body;
  }
}

TEST(FuzzRegression, RelativeDestinationCannotOverlapTheSource) {
  struct Case {
    const char* method;
    const char* depth;
    const char* destination;
  } cases[] = {
      {"MOVE", "", "dir/s.."},  // as found
      {"MOVE", "", "dir/sub/x"},
      {"MOVE", "", "dir"},
      {"COPY", "infinity", "dir/copy"},
      {"COPY", "0", "dir/sub/x"},
  };
  for (const Case& c : cases) {
    testing_support::MemFS fs;
    ASSERT_FALSE(fs.AddDir("/dir"));
    ASSERT_FALSE(fs.AddFile("/dir/b.txt", "bee"));
    ASSERT_FALSE(fs.AddDir("/dir/sub"));
    Harness h(fs);
    std::vector<std::pair<std::string, std::string>> headers = {{"Destination", c.destination},
                                                               {"Overwrite", "T"}};
    if (*c.depth) headers.emplace_back("Depth", c.depth);
    auto rec = h.Do(c.method, "/dir", "", headers);
    // Refused: as an overlap (403), or as no usable destination (400).
    EXPECT_TRUE(rec.status == 403 || rec.status == 400)
        << c.method << " " << c.destination << ": " << rec.status;
    // And the tree is as it was.
    EXPECT_EQ(h.Do("GET", "/dir/b.txt").body, "bee") << c.method << " " << c.destination;
    auto sub = h.Do("PROPFIND", "/dir/sub", "", {{"Depth", "1"}});
    EXPECT_EQ(sub.status, 207) << c.method << " " << c.destination;
    EXPECT_EQ(sub.body.find("<D:href>/dir/sub/x"), std::string::npos) << c.method << " " << c.destination;
    EXPECT_EQ(h.Do("PROPFIND", "/dir/copy", "", {{"Depth", "0"}}).status, 404)
        << c.method << " " << c.destination;
  }
}

}  // namespace
