/*
 * Checks that arbitrary bytes become text that can stand inside an XML document: markup and
 * white-space controls turn into references, and whatever XML cannot carry turns into U+FFFD. The
 * table covers whole strings, the last test repeated appends to one buffer.
 */
#include "platform/xml/escape.h"

#include <gtest/gtest.h>

namespace {

struct EscapeCase {
  const char* what;
  std::string in;
  std::string want;
};

// Malformed input is expected to give one of these for each bad byte: the overlong E0 80 80 gives
// three. The well-formed but forbidden U+FFFE gives one for its three bytes.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(EscapeText, Table) {
  const EscapeCase cases[] = {
      {"plain ASCII", "hello world.txt", "hello world.txt"},
      {"empty", "", ""},
      {"markup characters", "a\"b'c&d<e>f", "a&#34;b&#39;c&amp;d&lt;e&gt;f"},
      {"white-space controls", "a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {"other controls", std::string{'a', '\x01', 'b', '\x1F', 'c', '\x7F', '\0'},
       "a" + kFFFD + "b" + kFFFD + "c\x7F" + kFFFD},
      {"lone Latin-1 byte", "caf\xE9.txt", "caf" + kFFFD + ".txt"},
      {"stray continuation bytes", "\x80\xBF", kFFFD + kFFFD},
      {"truncated sequence at the end", "ab\xE2\x82", "ab" + kFFFD + kFFFD},
      {"overlong two-byte slash", "\xC0\xAF", kFFFD + kFFFD},
      {"overlong three-byte NUL", "\xE0\x80\x80", kFFFD + kFFFD + kFFFD},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"encoded surrogate", "x\xED\xA0\x80y", "x" + kFFFD + kFFFD + kFFFD + "y"},
      {"U+FFFE and U+FFFF", "\xEF\xBF\xBE\xEF\xBF\xBF", kFFFD + kFFFD},
      {"U+FFFD itself is kept", kFFFD, kFFFD},
      {"valid multi-byte characters kept",
       "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD\xED\x9F\xBF",
       "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD\xED\x9F\xBF"},
      {"mixed", "a b&c.txt", "a b&amp;c.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xmlx::EscapeText(c.in), c.want) << c.what;
  }
}

TEST(EscapeText, AppendKeepsExistingText) {
  std::string out = "<D:displayname>";
  // The tag already in the buffer must keep its angle brackets; just the added text is escaped.
  xmlx::AppendEscaped(out, "<x>");
  xmlx::AppendEscaped(out, "\xE9");
  EXPECT_EQ(out, "<D:displayname>&lt;x&gt;" + kFFFD);
}

}  // namespace
