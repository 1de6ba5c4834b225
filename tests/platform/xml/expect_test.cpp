/*
 * Tests the helpers that work on top of the XML reader: matching the root element by name, and
 * skipping the rest of an element. The helpers pull tokens from the Reader they are given, so its
 * position carries over from one call to the next. Skip therefore needs the start tag to have been
 * read first. The names used for token kinds in messages are checked as well.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/xml/reader.h"

namespace {

using xmlx::Reader;
using xmlx::Token;
using xmlx::TokenKind;

TEST(ExpectRoot, Table) {
  struct Case {
    const char* what;
    std::string doc;
    bool ok;
    std::string err;
  };
  // The last case returns false with an empty error, so a caller must look at the result and not
  // at err alone. The case before it succeeds because the fault lies behind the root's start tag,
  // where the check has no need to look.
  const Case cases[] = {
      {"right root", R"(<propfind xmlns="DAV:"/>)", true, ""},
      {"prolog items before the root are skipped",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE x><!--c--><?pi?>\n<D:propfind xmlns:D=\"DAV:\"/>", true,
       ""},
      {"wrong local name", R"(<foo xmlns="DAV:"/>)", false,
       "expected element type <propfind> but have <foo>"},
      {"wrong name wins over wrong namespace", "<foo/>", false,
       "expected element type <propfind> but have <foo>"},
      {"no namespace", "<propfind/>", false,
       "expected element <propfind> in name space DAV: but have no name space"},
      {"other namespace", R"(<propfind xmlns="urn:x"/>)", false,
       "expected element <propfind> in name space DAV: but have urn:x"},
      {"syntax error before the root", "<!-- x", false,
       "XML syntax error on line 1: unclosed token"},
      {"syntax error after the root start is not seen yet", R"(<propfind xmlns="DAV:"><)", true,
       ""},
      {"no element at all", " \n ", false, ""},
  };
  for (const auto& c : cases) {
    Reader r(c.doc);
    Token root;
    platform::Error err;
    EXPECT_EQ(xmlx::ExpectRoot(r, "DAV:", "propfind", &root, &err), c.ok) << c.what;
    EXPECT_EQ(err.Text(), c.err) << c.what;
    if (c.ok) {
      EXPECT_EQ(root.kind, TokenKind::StartElement) << c.what;
      EXPECT_EQ(root.name, (xmlx::Name{"DAV:", "propfind"})) << c.what;
    }
  }
}

TEST(ExpectRoot, LocalNameInAnyNamespace) {
  for (const char* doc :
       {"<lockinfo/>", R"(<lockinfo xmlns="DAV:"/>)", R"(<x:lockinfo xmlns:x="urn:x"/>)"}) {
    Reader r(doc);
    Token root;
    platform::Error err;
    EXPECT_TRUE(xmlx::ExpectRootLocal(r, "lockinfo", &root, &err)) << doc;
    EXPECT_TRUE(err.ok()) << doc;
  }
  // One letter short of the wanted name, so a comparison by prefix would be noticed.
  Reader r(R"(<D:lockinf xmlns:D="DAV:"/>)");
  Token root;
  platform::Error err;
  EXPECT_FALSE(xmlx::ExpectRootLocal(r, "lockinfo", &root, &err));
  EXPECT_EQ(err.Text(), "expected element type <lockinfo> but have <lockinf>");
}

TEST(Skip, ConsumesTheWholeSubtree) {
  const std::string doc = "<r><a><a><b/>t</a><!--c--></a><next/></r>";
  Reader r(doc);
  Token t;
  platform::Error err;
  ASSERT_TRUE(r.Next(&t, &err));  // <r>
  ASSERT_TRUE(r.Next(&t, &err));  // <a>
  Token end;
  // The skipped element holds another of the same name, so stopping at the first </a> would be
  // wrong.
  ASSERT_TRUE(xmlx::Skip(r, &err, &end)) << err.Text();
  EXPECT_EQ(end.kind, TokenKind::EndElement);
  EXPECT_EQ(r.Raw(end.offset, end.endOffset), "</a>");
  // The search text matches the outer end tag alone, at offset 26; the inner one, at 14, is
  // followed by the comment.
  EXPECT_EQ(end.offset, static_cast<int64_t>(doc.find("</a><next")));  // the outer one
  // The reader must now stand directly behind the skipped element.
  ASSERT_TRUE(r.Next(&t, &err));
  EXPECT_EQ(t.kind, TokenKind::StartElement);
  EXPECT_EQ(t.name.local, "next");
}

TEST(Skip, ReportsTheReaderError) {
  Reader r("<r><a><b></a></r>");
  Token t;
  platform::Error err;
  // Steps over <r> and <a>, so the fault, </a> arriving while <b> is open, is met inside Skip.
  ASSERT_TRUE(r.Next(&t, &err));
  ASSERT_TRUE(r.Next(&t, &err));
  EXPECT_FALSE(xmlx::Skip(r, &err));
  EXPECT_EQ(err.Text(), "XML syntax error on line 1: mismatched tag");
}

TEST(ErrorTexts, KindNamesAreDistinct) {
  const TokenKind kinds[] = {TokenKind::StartElement, TokenKind::EndElement, TokenKind::CharData,
                             TokenKind::Comment,      TokenKind::ProcInst,   TokenKind::Directive};
  std::set<std::string_view> names;
  for (TokenKind k : kinds) names.insert(Reader::KindName(k));
  // The set drops duplicates, so a smaller size means that two kinds share a name.
  EXPECT_EQ(names.size(), std::size(kinds));
  EXPECT_EQ(Reader::KindName(TokenKind::CharData), "text");
  EXPECT_EQ(Reader::KindName(TokenKind::StartElement), "element");
}

}  // namespace
