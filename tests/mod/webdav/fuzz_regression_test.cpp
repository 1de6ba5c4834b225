// Inputs found by the fuzz targets of fuzz/, replayed against the handler.
//
// FUZZ FINDING (fuzz_webdav_handler, input 2f c2 "dir/s.."): a Destination
// whose path has no leading "/" escaped the check that source and
// destination do not overlap, so MOVE /dir to "dir/s.." answered 201 and
// took the folder into its own subtree, where nothing reaches it any more.
//
//
// A lock owner is echoed byte for byte, as the lock description promises,
// also when its prefixes were declared outside the owner element: that is
// the documented form, not a finding.
//
// FUZZ FINDING (fuzz_webdav_handler, PROPFIND asking for the property
// <xml:langDfoo/>): a property name in the xml namespace was written as
// <langDfoo xmlns="http://www.w3.org/XML/1998/namespace">, and XML forbids
// binding that namespace as the default one, so the answer was not
// well-formed.
#include <gtest/gtest.h>

#include <string>

#include "platform/xml/reader.h"
#include "tests/mod/webdav/harness.h"
#include "tests/support/memfs.h"

namespace {

using webdav_test::Harness;

TEST(FuzzRegression, RelativeDestinationCannotOverlapTheSource) {
  struct Case {
    const char* method;
    const char* depth;
    const char* destination;
  } cases[] = {
      {"MOVE", "", "dir/s.."},  // as found
      {"MOVE", "", "dir/sub/x"},        {"MOVE", "", "dir"},
      {"COPY", "infinity", "dir/copy"}, {"COPY", "0", "dir/sub/x"},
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
    EXPECT_EQ(sub.body.find("<D:href>/dir/sub/x"), std::string::npos)
        << c.method << " " << c.destination;
    EXPECT_EQ(h.Do("PROPFIND", "/dir/copy", "", {{"Depth", "0"}}).status, 404)
        << c.method << " " << c.destination;
  }
}

TEST(FuzzRegression, PropertyNamesInTheXMLNamespaceAreWellFormed) {
  const xmlx::Name want{"http://www.w3.org/XML/1998/namespace", "langDfoo"};
  struct Case {
    const char* method;
    std::string body;
  } cases[] = {
      // As found.
      {"PROPFIND",
       "<D:propfind xmlns:D=\"DAV:\"><D:prop><xml:langDfoo xmlns:Z=\"urn:z\"/><bar xmlnw=\"\"/>"
       "</D:prop></D:propfind>"},
      {"PROPPATCH",
       "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><xml:langDfoo>v</xml:langDfoo></D:prop>"
       "</D:set></D:propertyupdate>"},
  };
  for (const Case& c : cases) {
    testing_support::MemFS fs;
    ASSERT_FALSE(fs.AddFile("/a.txt", "a"));
    Harness h(fs);
    auto rec = h.Do(c.method, "/a.txt", c.body, {{"Depth", "0"}});
    ASSERT_EQ(rec.status, 207) << c.method;
    // The property comes back under its own name in a well-formed answer.
    xmlx::Reader r(rec.body);
    xmlx::Token tok;
    platform::Error err;
    bool named = false;
    while (r.Next(&tok, &err))
      named |= tok.kind == xmlx::TokenKind::StartElement && tok.name == want;
    EXPECT_FALSE(err) << c.method << ": " << err.Text() << "\n" << rec.body;
    EXPECT_TRUE(named) << c.method << "\n" << rec.body;
  }
}

}  // namespace
