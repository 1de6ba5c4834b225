// What a PROPFIND body asks for, and the bodies it refuses.
#include "mod/webdav/propfind_body.h"

#include <gtest/gtest.h>

namespace {

using Kind = webdav::PropfindRequest::Kind;

// Wraps a fragment in a propfind root that binds the prefix D to DAV:, so that the tables below
// need spell out only what differs. Both tests hand whole bodies to ParsePropfind: one checks the
// kind and the names it fills in, the other the error text it returns. Cases about the root
// element, the encoding or broken syntax write the full document themselves.
std::string doc(std::string_view inner) {
  return "<D:propfind xmlns:D=\"DAV:\">" + std::string(inner) + "</D:propfind>";
}

// An empty body counts as allprop, while one of white space alone is refused in the test below.
TEST(PropfindBody, Accepted) {
  struct Case {
    std::string body;
    Kind kind;
    // In document order, with the name space resolved from its prefix: Z:foo becomes urn:z and
    // foo, and xmlns="" gives an empty name space. For allprop these are the names from include.
    std::vector<xmlx::Name> names;
  } cases[] = {
      {"", Kind::AllProp, {}},
      {doc("<D:allprop/>"), Kind::AllProp, {}},
      {doc("<D:propname/>"), Kind::PropName, {}},
      {doc("<D:prop><D:getetag/> <Z:foo xmlns:Z=\"urn:z\"/><bar xmlns=\"\"/></D:prop>"),
       Kind::Prop,
       {{"DAV:", "getetag"}, {"urn:z", "foo"}, {"", "bar"}}},
      {doc("<D:allprop/><D:include><D:getetag/><D:lockdiscovery/></D:include>"),
       Kind::AllProp,
       {{"DAV:", "getetag"}, {"DAV:", "lockdiscovery"}}},
      // Comments and processing instructions inside a property name are not content.
      {doc("<D:prop><D:getetag><!-- c --><?pi x?></D:getetag></D:prop>"),
       Kind::Prop,
       {{"DAV:", "getetag"}}},
      // Children that do not count are passed over with all they hold.
      {doc("<D:foo><D:prop>text</D:prop></D:foo><Z:allprop xmlns:Z=\"urn:z\"/><D:propname/>"),
       Kind::PropName,
       {}},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + doc("\n  <D:allprop/>\n"),
       Kind::AllProp,
       {}},
  };
  for (const Case& c : cases) {
    // New for each case, so names collected from one body cannot show up in the next.
    webdav::PropfindRequest req;
    platform::Error err = webdav::ParsePropfind(c.body, &req);
    EXPECT_FALSE(err) << c.body << ": " << err.Text();
    EXPECT_EQ(req.kind, c.kind) << c.body;
    EXPECT_EQ(req.names, c.names) << c.body;
  }
}

// Exactly one of allprop, propname and prop may be given, and include needs allprop beside it.
// White space is passed over between properties but counts as text inside one, so a getetag
// holding a single blank is refused.
TEST(PropfindBody, Refused) {
  struct Case {
    std::string body;
    std::string error;  // a prefix for the reader's syntax errors
  } cases[] = {
      {"  \n ", "webdav: invalid propfind"},
      {"<?xml version=\"1.0\"?>", "webdav: invalid propfind"},
      {doc(""), "webdav: invalid propfind"},
      {doc("<D:allprop/><D:propname/>"), "webdav: invalid propfind"},
      {doc("<D:propname/><D:prop><D:getetag/></D:prop>"), "webdav: invalid propfind"},
      {doc("<D:propname/><D:include><D:getetag/></D:include>"), "webdav: invalid propfind"},
      {doc("<D:include><D:getetag/></D:include>"), "webdav: invalid propfind"},
      {doc("<D:prop><D:getetag>x</D:getetag></D:prop>"), "unexpected token text"},
      {doc("<D:prop><D:getetag> </D:getetag></D:prop>"), "unexpected token text"},
      {doc("<D:prop><D:getetag><D:x/></D:getetag></D:prop>"), "unexpected token element"},
      {doc("<D:prop/>"), "prop must not be empty"},
      {doc("<D:prop> <!-- none --> </D:prop>"), "prop must not be empty"},
      {doc("<D:allprop/><D:include></D:include>"), "include must not be empty"},
      {"<D:foo xmlns:D=\"DAV:\"/>", "expected element type <propfind> but have <foo>"},
      {"<propfind/>", "expected element <propfind> in name space DAV: but have no name space"},
      {"<propfind xmlns=\"urn:x\"/>",
       "expected element <propfind> in name space DAV: but have urn:x"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + doc("<D:allprop/>"),
       "xml: cannot read encoding \"ISO-8859-1\""},
      {"<D:propfind xmlns:D=\"DAV:\"><D:allprop/>", "XML syntax error on line 1: "},
      {"<D:propfind xmlns:D=\"DAV:\">\n<D:allprop>\n</D:propfind>", "XML syntax error on line 3: "},
  };
  for (const Case& c : cases) {
    webdav::PropfindRequest req;
    platform::Error err = webdav::ParsePropfind(c.body, &req);
    // Ends the test at the first body that is wrongly accepted, as there is then no error text to
    // compare.
    ASSERT_TRUE(err) << c.body;
    // Compared by prefix in every case, though only the syntax errors are cut short in the table.
    // Their line number is part of the check: in the last case the closing tag that does not match
    // stands on the third line.
    EXPECT_TRUE(err.Text().starts_with(c.error)) << c.body << ": " << err.Text();
  }
}

}  // namespace
