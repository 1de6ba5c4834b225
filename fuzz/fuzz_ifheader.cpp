// ParseIf on arbitrary bytes. A refusal leaves no lists; an accepted value
// has at least one list, none empty, tagged all or none; and writing the
// lists out again parses back to the same lists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mod/webdav/ifheader.h"

namespace {

// Values go back between their delimiters unescaped, so the text parses again only if no value
// holds its own closing delimiter. An untagged list of etag a and negated etag b gives ([a] Not
// [b]).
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

// The size checks come first and keep the indexing of b in range. Tags compare as optionals, so a
// missing tag differs from an empty one.
bool same(const std::vector<webdav::IfList>& a, const std::vector<webdav::IfList>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].tag != b[i].tag || a[i].conditions.size() != b[i].conditions.size()) return false;
    for (size_t j = 0; j < a[i].conditions.size(); ++j) {
      const webdav::IfCondition& x = a[i].conditions[j];
      const webdav::IfCondition& y = b[i].conditions[j];
      if (x.negated != y.negated || x.etag != y.etag || x.value != y.value) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Starts non-empty so that a refusal must clear the output itself. If an accepted parse kept
  // this entry, its empty condition list would abort below.
  std::vector<webdav::IfList> lists = {webdav::IfList{"stale", {}}};
  if (!webdav::ParseIf(in, &lists)) {
    if (!lists.empty()) std::abort();
    return 0;
  }
  if (lists.empty()) std::abort();
  // Reading the first list relies on the emptiness check above.
  bool tagged = lists[0].tag.has_value();
  for (const webdav::IfList& l : lists) {
    if (l.conditions.empty() || l.tag.has_value() != tagged) std::abort();
  }
  std::vector<webdav::IfList> again;
  // Compares parsed lists rather than text, since render uses its own spacing.
  if (!webdav::ParseIf(render(lists), &again) || !same(lists, again)) std::abort();
  return 0;
}
