// The If request header (RFC 4918, section 10.4) parsed into its lists, for
// lock refresh and lock confirmation. Pure function; thread safe.
//
// Tokens: "(" and ")"; "<...>" (a resource tag or a state token: any text up
// to the first ">"); "[...]" (an entity tag, up to the first "]"); and
// words, which end at white space or any of ( ) < > [ ]. The word "Not"
// (exact case) negates; any other word is a bare state token. The first
// token decides the form: "(" untagged lists, "<...>" tagged groups.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webdav {

struct IfCondition {
  bool negated = false;
  bool etag = false;  // an entity-tag condition rather than a state token
  std::string value;  // the state token (between <> or bare) or the entity tag between []
};

struct IfList {
  std::optional<std::string> tag;  // the resource tag's text between <>, in the tagged form
  std::vector<IfCondition> conditions;
};

// Parses an If header value into *lists, in their order. Returns false when
// the value is malformed (an empty or white-space-only value included),
// leaving *lists empty.
bool ParseIf(std::string_view value, std::vector<IfList>* lists);

}  // namespace webdav
