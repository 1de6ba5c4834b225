/*
 * Parsing runs in two passes: tokenize cuts the trimmed value into tokens, then Parser walks them
 * once from left to right, without stepping back. Tokens are views into the caller's text, which
 * must stay alive until ParseIf returns; the finished lists hold copies. Either pass can fail, and
 * ParseIf then clears the lists, so those appended before a late error do not reach the caller.
 */
#include "mod/webdav/ifheader.h"

#include <cstddef>

namespace webdav {

namespace {

enum class TokenKind { Open, Close, Angle, Square, Word };

struct Token {
  TokenKind kind;
  std::string_view text;  // inside the brackets for Angle and Square
};

bool isSeparator(char c) {
  return c == ' ' || c == '\t';
}

bool endsWord(char c) {
  return std::string_view(" \t()<>[]").find(c) != std::string_view::npos;
}

// Strips more than isSeparator skips: a line break inside the value is no separator and becomes
// part of a word.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

bool tokenize(std::string_view s, std::vector<Token>* out) {
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (isSeparator(c)) {
      ++i;
    } else if (c == '(' || c == ')') {
      out->push_back({c == '(' ? TokenKind::Open : TokenKind::Close, s.substr(i, 1)});
      ++i;
    } else if (c == '<' || c == '[') {
      // Everything up to the closing bracket is plain text, so "(<a b>)" gives Open, Angle "a b"
      // and Close.
      const size_t close = s.find(c == '<' ? '>' : ']', i + 1);
      if (close == std::string_view::npos) return false;
      out->push_back(
          {c == '<' ? TokenKind::Angle : TokenKind::Square, s.substr(i + 1, close - i - 1)});
      i = close + 1;
    } else if (c == '>' || c == ']') {
      return false;  // a closing bracket with nothing open fits nowhere
    } else {
      // The byte at i ends no word, as the branches above took all that do, so the word has at
      // least one byte and i advances.
      size_t end = i;
      while (end < s.size() && !endsWord(s[end])) ++end;
      out->push_back({TokenKind::Word, s.substr(i, end - i)});
      i = end;
    }
  }
  return true;
}

class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : t_(tokens) {}

  bool parse(std::vector<IfList>* lists) {
    if (done()) return false;
    if (t_[i_].kind == TokenKind::Open) {
      while (!done()) {
        // A tag after an untagged list fails here, since list accepts only "(" first; the two
        // forms cannot mix.
        if (!list(std::nullopt, lists)) return false;
      }
      return true;
    }
    // Each tag is copied to all lists that follow it: "<a> (<x>) (<y>) <b> (<z>)" gives three
    // lists, tagged a, a and b.
    while (!done()) {
      if (t_[i_].kind != TokenKind::Angle) return false;
      const std::string tag(t_[i_++].text);
      // A tag needs at least one list before the next tag or the end.
      if (done() || t_[i_].kind != TokenKind::Open) return false;
      while (!done() && t_[i_].kind == TokenKind::Open) {
        if (!list(tag, lists)) return false;
      }
    }
    return true;
  }

 private:
  bool done() const { return i_ == t_.size(); }

  bool isNot(const Token& t) const { return t.kind == TokenKind::Word && t.text == "Not"; }

  // "(" condition... ")", at least one condition.
  bool list(const std::optional<std::string>& tag, std::vector<IfList>* lists) {
    if (done() || t_[i_].kind != TokenKind::Open) return false;
    ++i_;
    IfList l;
    l.tag = tag;
    while (true) {
      if (done()) return false;
      if (t_[i_].kind == TokenKind::Close) {
        ++i_;
        break;
      }
      IfCondition c;
      if (isNot(t_[i_])) {
        c.negated = true;
        ++i_;
        if (done()) return false;
      }
      const Token& v = t_[i_];
      if (v.kind == TokenKind::Square) {
        c.etag = true;
      } else if (v.kind != TokenKind::Angle && (v.kind != TokenKind::Word || isNot(v))) {
        return false;
      }
      c.value = std::string(v.text);
      ++i_;
      l.conditions.push_back(std::move(c));
    }
    if (l.conditions.empty()) return false;
    lists->push_back(std::move(l));
    return true;
  }

  const std::vector<Token>& t_;
  size_t i_ = 0;
};

}  // namespace

bool ParseIf(std::string_view value, std::vector<IfList>* lists) {
  lists->clear();
  std::vector<Token> tokens;
  if (!tokenize(trim(value), &tokens) || !Parser(tokens).parse(lists)) {
    lists->clear();
    return false;
  }
  return true;
}

}  // namespace webdav
