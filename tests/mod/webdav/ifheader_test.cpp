// The If header grammar: the untagged and tagged forms, what each token may
// hold, and every way to be malformed.
#include "mod/webdav/ifheader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The lists in one line: each list as "(...)", preceded by "<tag>" when it
// has one; state tokens as <v>, entity tags as [v].
std::string render(const std::vector<webdav::IfList>& lists) {
  std::string out;
  for (const webdav::IfList& l : lists) {
    if (!out.empty()) out += ' ';
    if (l.tag) out += "<" + *l.tag + ">";
    out += '(';
    for (size_t i = 0; i < l.conditions.size(); ++i) {
      const webdav::IfCondition& c = l.conditions[i];
      if (i > 0) out += ' ';
      if (c.negated) out += "Not ";
      out += c.etag ? "[" + c.value + "]" : "<" + c.value + ">";
    }
    out += ')';
  }
  return out;
}

TEST(ParseIf, WellFormed) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // Untagged.
      {"(<urn:uuid:1>)", "(<urn:uuid:1>)"},
      {"(<1704067201>)", "(<1704067201>)"},
      {"  (<a>)\t", "(<a>)"},
      {"(<a> <b>) (Not <c>)", "(<a> <b>) (Not <c>)"},
      {"(<a>)(<b>)", "(<a>) (<b>)"},
      {"(\t<a>\t)", "(<a>)"},
      {"(Not [\"e\"])", "(Not [\"e\"])"},
      {"([W/\"x\"] <a>)", "([W/\"x\"] <a>)"},
      {"(Not<a>)", "(Not <a>)"},
      // Bare words are state tokens; only "Not" in that case negates.
      {"(1704067201)", "(<1704067201>)"},
      {"(Not bare)", "(Not <bare>)"},
      {"(not)", "(<not>)"},
      {"(NOT <a>)", "(<NOT> <a>)"},
      {"(Nota)", "(<Nota>)"},
      {"(a<b>c)", "(<a> <b> <c>)"},
      {"(urn:x;y=1)", "(<urn:x;y=1>)"},
      // Brackets hold anything up to the first closing one.
      {"(<a b c>)", "(<a b c>)"},
      {"(<a(b)>)", "(<a(b)>)"},
      {"(<a<b>)", "(<a<b>)"},
      {"(<a]b>)", "(<a]b>)"},
      {"([a>b])", "([a>b])"},
      {"([a[b])", "([a[b])"},
      {"(<>)", "(<>)"},
      {"([])", "([])"},
      // Tagged: a tag applies to the lists up to the next tag.
      {"<http://h/x> (<a>)", "<http://h/x>(<a>)"},
      {"<http://h/x>(<a>)", "<http://h/x>(<a>)"},
      {"<http://h/x> (<a>) (<b>) <http://h/y> ([e])",
       "<http://h/x>(<a>) <http://h/x>(<b>) <http://h/y>([e])"},
      {"<> (Not <a>)", "<>(Not <a>)"},
      {"</disk/a b> (<a>)", "</disk/a b>(<a>)"},
  };
  for (const Case& c : cases) {
    std::vector<webdav::IfList> lists = {webdav::IfList{"stale", {}}};
    ASSERT_TRUE(webdav::ParseIf(c.in, &lists)) << c.in;
    EXPECT_EQ(render(lists), c.want) << c.in;
  }
}

TEST(ParseIf, UntaggedListsHaveNoTag) {
  std::vector<webdav::IfList> lists;
  ASSERT_TRUE(webdav::ParseIf("(<a>) ([e])", &lists));
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_FALSE(lists[0].tag.has_value());
  EXPECT_FALSE(lists[1].tag.has_value());
  EXPECT_FALSE(lists[0].conditions[0].etag);
  EXPECT_TRUE(lists[1].conditions[0].etag);
}

TEST(ParseIf, Malformed) {
  const char* cases[] = {
      // Empty.
      "",
      "   ",
      "\t",
      // First token neither "(" nor a tag.
      "a (<b>)",
      "Not (<a>)",
      "[e] (<a>)",
      ")",
      ")(<a>)",
      // Tags misplaced.
      "<a>",
      "<a> <b> (<c>)",
      "<a> (<b>) <c>",
      "(<a>) <b> (<c>)",
      "<a> b",
      "<a> (<b>) x",
      "<a> [e] (<b>)",
      // Lists.
      "()",
      "(<a>) ()",
      "(",
      "(<a>",
      "(<a>) (<b>",
      "(<a>))",
      "((<a>))",
      "(<a> (<b>))",
      "(<a>) x",
      "(<a>) [e]",
      "(<a>) Not",
      // Conditions.
      "(Not)",
      "(Not Not <a>)",
      "(<a> Not)",
      "(Not [e] Not)",
      // Brackets left open.
      "(<a)",
      "(<a>) (<b)",
      "([e)",
      "<http://h/x (<a>)",
      // Closing brackets outside any bracket.
      "(<a>) >",
      "(a>)",
      "(a])",
      "(<a>>)",
      "([e]])",
      "> (<a>)",
  };
  for (const char* in : cases) {
    std::vector<webdav::IfList> lists = {webdav::IfList{"stale", {}}};
    EXPECT_FALSE(webdav::ParseIf(in, &lists)) << '"' << in << '"';
    EXPECT_TRUE(lists.empty()) << '"' << in << '"';
  }
}

}  // namespace
