/*
 * Tests the pull reader from document text to tokens, byte ranges and error texts. Most tests run
 * a table through readAll, which drains a Reader with Next and turns each token into a line of
 * text through describe, so whole documents compare as string lists. Others call Next themselves
 * to look at offsets or at the state after the end. Next returns false both at a clean end and at
 * a fault; the error text tells the two apart.
 */
#include "platform/xml/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using xmlx::Reader;
using xmlx::Token;
using xmlx::TokenKind;

// One token written compactly: kind name, then "{space}local" for elements,
// the target for instructions, and the data for the rest.
std::string describe(const Token& t) {
  std::string s(Reader::KindName(t.kind));
  switch (t.kind) {
    case TokenKind::StartElement:
    case TokenKind::EndElement:
      s += " {" + t.name.space + "}" + t.name.local;
      // This runs for end elements too, where the expected lists show no attributes. Since callers
      // reuse one Token, attributes left over from a start tag would show up here.
      for (const auto& a : t.attrs) s += " {" + a.name.space + "}" + a.name.local + "=" + a.value;
      break;
    case TokenKind::ProcInst:
      s += " " + t.name.local + " [" + t.data + "]";
      break;
    default:
      s += " [" + t.data + "]";
  }
  return s;
}

// All tokens, then the final error text ("" at a clean end).
struct Read {
  std::vector<std::string> tokens;
  std::string err;
};
// Tokens read before a fault are kept, so a test can check both what came out and why reading
// stopped.
Read readAll(std::string_view doc) {
  Reader r(doc);
  Read out;
  Token t;
  platform::Error err;
  while (r.Next(&t, &err)) out.tokens.push_back(describe(t));
  out.err = err.Text();
  return out;
}

TEST(Reader, TokensWithNamespaces) {
  struct Case {
    const char* what;
    std::string doc;
    std::vector<std::string> want;
  };
  // An empty-element tag such as <prop/> gives a start and an end token. In the text case, four
  // pieces of source (plain text, a reference, a CDATA section and a character reference) must
  // arrive as a single token.
  const Case cases[] = {
      {"default namespace reaches children",
       R"(<propfind xmlns="DAV:"><prop/></propfind>)",
       {"element {DAV:}propfind", "element {DAV:}prop", "end element {DAV:}prop",
        "end element {DAV:}propfind"}},
      {"prefixed, and undeclared again with xmlns=\"\"",
       R"(<D:a xmlns:D="DAV:"><D:b/><c xmlns=""/><x:d xmlns:x="urn:x"/></D:a>)",
       {"element {DAV:}a", "element {DAV:}b", "end element {DAV:}b", "element {}c",
        "end element {}c", "element {urn:x}d", "end element {urn:x}d", "end element {DAV:}a"}},
      {"no namespace; attributes keep theirs, declarations are no attributes",
       R"(<a k="1" xmlns:p="urn:p" p:k="2 &amp; 3"/>)",
       {"element {}a {}k=1 {urn:p}k=2 & 3", "end element {}a"}},
      {"text runs are whole, references resolved, CDATA joined, CRLF normalised",
       "<a>x &lt; y\r\n<![CDATA[<z>]]>&#233;</a>",
       {"element {}a", "text [x < y\n<z>\xC3\xA9]", "end element {}a"}},
      {"comment, instruction and doctype are tokens; the XML declaration is not",
       "<?xml version=\"1.0\"?><!DOCTYPE a [<!ELEMENT a ANY>]><!--c--><a><?pi x y?></a>",
       {"directive [DOCTYPE a [<!ELEMENT a ANY>]]", "comment [c]", "element {}a",
        "processing instruction pi [x y]", "end element {}a"}},
  };
  for (const auto& c : cases) {
    const Read got = readAll(c.doc);
    EXPECT_EQ(got.tokens, c.want) << c.what;
    EXPECT_EQ(got.err, "") << c.what;
  }
}

// The bytes between an element's start and end tags, as a LOCK owner keeps them.
std::string rawContent(std::string_view doc, std::string_view local) {
  Reader r(doc);
  Token t, start;
  platform::Error err;
  // -1 means the element has not been found, 0 that the reader is directly inside it, and more
  // that it is inside that many nested elements. For <owner><owner>x</owner></owner> the depth
  // goes 0, 1, 0, and the second end tag returns bytes 7 to 23, "<owner>x</owner>".
  int depth = -1;
  while (r.Next(&t, &err)) {
    if (t.kind == TokenKind::StartElement && depth < 0 && t.name.local == local) {
      // A copy is needed because the next call of Next overwrites t.
      start = t;
      depth = 0;
    } else if (t.kind == TokenKind::StartElement && depth >= 0) {
      ++depth;
    } else if (t.kind == TokenKind::EndElement && depth == 0) {
      return std::string(r.Raw(start.endOffset, t.offset));
    } else if (t.kind == TokenKind::EndElement && depth > 0) {
      --depth;
    }
  }
  // Reached when the element is absent or the reader stops before its end tag. The text equals
  // none of the expected values, so the test fails and shows the reason.
  return "<not found: " + err.Text() + ">";
}

TEST(Reader, OffsetsSliceRawContent) {
  struct Case {
    const char* what;
    std::string doc;
    std::string want;
  };
  // Unlike the data of text tokens, the slice keeps CRLF and &amp; as they were sent. Offsets
  // count bytes, so the two-byte character in the second case would shift an end counted in
  // characters.
  const Case cases[] = {
      {"markup, prefixes and white space as sent",
       "<D:lockinfo xmlns:D=\"DAV:\"><D:owner>\r\n <D:href>http://x/?a=1&amp;b</D:href> "
       "<!--c--></D:owner></D:lockinfo>",
       "\r\n <D:href>http://x/?a=1&amp;b</D:href> <!--c-->"},
      {"multi-byte text after a declaration",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<owner>Ren\xC3\xA9 <b/></owner>",
       "Ren\xC3\xA9 <b/>"},
      {"nested element of the same name", "<owner><owner>x</owner></owner>", "<owner>x</owner>"},
      {"empty-element tag", "<a><owner/></a>", ""},
      {"empty content", "<a><owner></owner></a>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rawContent(c.doc, "owner"), c.want) << c.what;
}

TEST(Reader, TokenRangesCoverTheirMarkup) {
  const std::string doc = "<!DOCTYPE a><a x='1'>t<!--c--><?p d?></a>";
  Reader r(doc);
  Token t;
  platform::Error err;
  std::vector<std::string> raws;
  while (r.Next(&t, &err)) raws.emplace_back(r.Raw(t.offset, t.endOffset));
  EXPECT_TRUE(err.ok()) << err.Text();
  // Joined together, these pieces are the whole document again, so the ranges have neither gaps
  // nor overlaps.
  EXPECT_EQ(raws, (std::vector<std::string>{"<!DOCTYPE a>", "<a x='1'>", "t", "<!--c-->", "<?p d?>",
                                            "</a>"}));
}

TEST(Reader, Errors) {
  struct Case {
    const char* what;
    std::string doc;
    std::string err;
  };
  // With an external subset named, XML lets a parser that does not read it pass over an unknown
  // reference; the last case expects an error instead. An encoding is refused by its exact
  // spelling: "Utf-8" fails where "utf-8" and "UTF-8" are accepted.
  const Case cases[] = {
      {"mismatched tag on line 3", "<a>\n<b>\n</a>", "XML syntax error on line 3: mismatched tag"},
      {"unbound prefix", "<x:a/>", "XML syntax error on line 1: unbound prefix"},
      {"bytes that are no XML", "hello", "XML syntax error on line 1: syntax error"},
      {"root left open", "<a><b/>", "XML syntax error on line 1: unexpected end of document"},
      {"invalid UTF-8", "<a>\xE9</a>",
       "XML syntax error on line 1: not well-formed (invalid token)"},
      {"Latin-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>",
       "xml: cannot read encoding \"ISO-8859-1\""},
      {"odd spelling of utf-8", "<?xml version=\"1.0\" encoding=\"Utf-8\"?><a/>",
       "xml: cannot read encoding \"Utf-8\""},
      {"entity declaration", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
       "xml: entity declarations are not allowed"},
      {"external entity declaration",
       "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>",
       "xml: entity declarations are not allowed"},
      {"reference left unchecked by an external subset", "<!DOCTYPE a SYSTEM \"a.dtd\"><a>&e;</a>",
       "XML syntax error on line 1: undefined entity"},
  };
  for (const auto& c : cases) EXPECT_EQ(readAll(c.doc).err, c.err) << c.what;
}

TEST(Reader, BillionLaughsRefused) {
  // Each of the nine levels refers ten times to the one below, so expanding lol9 would give 10^9
  // copies of "lol", about 3 GB from a tiny document.
  std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    doc += "<!ENTITY lol" + std::to_string(i) + " \"";
    // Level 1 refers to the base entity, which has no number; level 2 refers to lol1, and so on.
    for (int k = 0; k < 10; ++k) doc += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
    doc += "\">";
  }
  doc += "]><lolz>&lol9;</lolz>";
  const Read got = readAll(doc);
  EXPECT_EQ(got.err, "xml: entity declarations are not allowed");
  // Not even the doctype comes out as a token before the refusal.
  EXPECT_EQ(got.tokens, std::vector<std::string>{});
}

TEST(Reader, Utf8DeclarationsAccepted) {
  for (const char* decl :
       {"<?xml version=\"1.0\" encoding=\"utf-8\"?>", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
        "<?xml version=\"1.0\"?>", ""}) {
    const Read got = readAll(std::string(decl) + "<a/>");
    EXPECT_EQ(got.err, "") << decl;
    // The declaration must leave no token of its own.
    EXPECT_EQ(got.tokens, (std::vector<std::string>{"element {}a", "end element {}a"})) << decl;
  }
}

TEST(Reader, DocumentWithoutElement) {
  for (const char* doc : {"", " \r\n\t", "<?xml version=\"1.0\"?>", "<?xml version=\"1.0\"?>\n",
                          "<!--only a comment-->"}) {
    Reader r(doc);
    Token t;
    platform::Error err;
    while (r.Next(&t, &err)) EXPECT_NE(t.kind, TokenKind::StartElement) << doc;
    EXPECT_TRUE(err.ok()) << doc << ": " << err.Text();
    // Reading ends without an error here, so SawElement is what tells such a document from one
    // with a root.
    EXPECT_FALSE(r.SawElement()) << doc;
  }
  // True before any call of Next, so the answer does not depend on how many tokens were taken.
  EXPECT_TRUE(Reader("<a/>").SawElement());
}

// Tokens before a fault come out first; the fault then stays.
TEST(Reader, FaultAfterTokensBeforeIt) {
  Reader r("<a/>junk");
  Token t;
  platform::Error err;
  ASSERT_TRUE(r.Next(&t, &err));
  EXPECT_EQ(describe(t), "element {}a");
  ASSERT_TRUE(r.Next(&t, &err));
  EXPECT_EQ(describe(t), "end element {}a");
  // The second round shows that the fault is not used up by reporting it: Next keeps returning
  // false with the same text.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(r.Next(&t, &err));
    EXPECT_EQ(err.Text(), "XML syntax error on line 1: junk after document element");
  }
}

}  // namespace
