#include "tests/interop/litmus_report.h"

#include <algorithm>
#include <regex>

namespace interop {

namespace {

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string_view::npos ? "" : std::string(s.substr(b, e - b + 1));
}

bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// litmus redraws a test's line with a carriage return before its outcome and
// colours warnings on a terminal; both are taken out so each piece of text
// stands on a line of its own.
std::vector<std::string> Pieces(std::string_view text) {
  static const std::regex escape("\x1b\\[[0-9;]*m");
  std::string plain = std::regex_replace(std::string(text), escape, "");
  std::replace(plain.begin(), plain.end(), '\r', '\n');
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= plain.size()) {
    size_t nl = plain.find('\n', start);
    if (nl == std::string::npos) nl = plain.size();
    out.push_back(plain.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

struct Pending {
  bool open = false;    // printed, outcome not yet seen
  bool warned = false;  // a WARNING line came before the outcome
};

// Applies the text printed after a test's name (or after the dotted
// continuation line that follows a warning) to the current test.
void Apply(LitmusTest& t, Pending& p, const std::string& rest) {
  if (rest.empty()) return;
  auto note = [&](std::string_view s) {
    if (!t.detail.empty()) t.detail += '\n';
    t.detail += Trim(s);
  };
  if (StartsWith(rest, "pass")) {
    t.outcome = p.warned ? Outcome::kWarning : Outcome::kPass;
    p.open = false;
  } else if (StartsWith(rest, "FAILED") || StartsWith(rest, "ABORTED")) {
    t.outcome = Outcome::kAborted;
    note(rest);
    p.open = false;
  } else if (StartsWith(rest, "FAIL")) {
    t.outcome = Outcome::kFail;
    note(rest.substr(4));
    p.open = false;
  } else if (StartsWith(rest, "SKIPPED")) {
    t.outcome = Outcome::kSkipped;
    p.open = false;
  } else if (StartsWith(rest, "WARNING:")) {
    p.warned = true;
    note(rest.substr(8));
  } else {
    note(rest);
  }
}

}  // namespace

std::string_view OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kPass:
      return "pass";
    case Outcome::kWarning:
      return "WARNING";
    case Outcome::kFail:
      return "FAIL";
    case Outcome::kSkipped:
      return "SKIPPED";
    case Outcome::kAborted:
      return "ABORTED";
  }
  return "?";
}

LitmusReport ParseLitmus(std::string_view transcript) {
  static const std::regex head(R"(^\s*(\d+)\. ([A-Za-z0-9_]+)\.*(?: (.*))?$)");
  static const std::regex more(R"(^\s+\.+(?: (.*))?$)");
  static const std::regex summary(
      R"(^<- summary for `([^']*)': of (\d+) tests run: (\d+) passed, (\d+) failed)");
  static const std::regex skipped(R"(^-> (\d+) tests? (?:were|was) skipped)");

  LitmusReport r;
  Pending p;
  for (const auto& line : Pieces(transcript)) {
    std::smatch m;
    if (std::regex_match(line, m, head)) {
      int number = std::stoi(m[1]);
      bool same =
          !r.tests.empty() && r.tests.back().number == number && r.tests.back().name == m[2].str();
      if (!same) {
        r.tests.push_back({number, m[2].str(), Outcome::kAborted, ""});
        p = Pending{true, false};
      }
      if (p.open) Apply(r.tests.back(), p, Trim(m[3].str()));
    } else if (std::regex_match(line, m, more) && !r.tests.empty() && p.open) {
      Apply(r.tests.back(), p, Trim(m[1].str()));
    } else if (std::regex_search(line, m, summary)) {
      r.suite = m[1];
      r.run = std::stoi(m[2]);
      r.passed = std::stoi(m[3]);
      r.failed = std::stoi(m[4]);
    } else if (std::regex_search(line, m, skipped)) {
      r.skipped = std::stoi(m[1]);
    } else if (!r.tests.empty() && r.tests.back().outcome == Outcome::kFail) {
      // A failure reason that ran over a line end ("...: 403 Forbidden\n)").
      std::string& d = r.tests.back().detail;
      if (std::count(d.begin(), d.end(), '(') > std::count(d.begin(), d.end(), ')'))
        d += "\n" + Trim(line);
    }
  }
  return r;
}

}  // namespace interop
