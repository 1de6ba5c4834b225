/*
 * Reads command-line settings straight into variables the caller registered. Registration stores a
 * typed pointer and the default's text under the setting's name; Parse looks each name up there,
 * converts the value by the stored type and writes through the pointer, so settings must be
 * registered before it runs. A failed parse appends its message and the usage text, while
 * variables set by earlier arguments keep their new values.
 */
#include "platform/flag/flag.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace flag {

namespace {

// The texts this parser prints.
constexpr std::string_view kUsageHead = "Usage of ";
constexpr std::string_view kBadSyntax = "bad flag syntax: ";
constexpr std::string_view kNotDefined = "flag provided but not defined: -";
constexpr std::string_view kNeedsArgument = "flag needs an argument: -";
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kOutOfRange = "value out of range";

struct BoolWord {
  std::string_view word;
  bool value;
};

constexpr BoolWord kBoolWords[] = {
    {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
    {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
};

// Leaves out untouched when the word is not in the table; the match is exact, so "tRUE" and "yes"
// both fail.
bool parseBool(std::string_view s, bool* out) {
  for (const BoolWord& w : kBoolWords)
    if (s == w.word) {
      *out = w.value;
      return true;
    }
  return false;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than every base, so the caller's d >= base test also rejects characters that are no
  // digit at all.
  return 99;
}

enum class IntResult { kOk, kSyntax, kRange };

// An optional sign, then decimal, or hexadecimal after 0x, octal after 0o
// or a leading 0, binary after 0b; single underscores between digits or
// right after a prefix.
IntResult parseInt(std::string_view s, int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return IntResult::kSyntax;
  int base = 10;
  bool afterPrefix = false;  // a prefix counts as a digit for underscores
  if (s[0] == '0' && s.size() > 1) {
    // Setting bit 0x20 lower-cases a letter, so 0X, 0O and 0B work too.
    const char p = char(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      afterPrefix = true;
    } else {
      // It therefore stays in s: "0_7" is 7, while "08" fails because 8 is no octal digit.
      base = 8;  // the leading 0 is itself a digit
    }
  }
  uint64_t magnitude = 0;
  bool overflow = false;
  bool sawDigit = false;
  // An underscore is accepted only after '0', which allows "0x_1F" and rejects "_1" and "1__2".
  char previous = afterPrefix ? '0' : '^';  // '0' digit, '_' underscore, '^' start
  for (char c : s) {
    if (c == '_') {
      if (previous != '0') return IntResult::kSyntax;
      previous = '_';
      continue;
    }
    const int d = digitValue(c);
    if (d >= base) return IntResult::kSyntax;
    previous = '0';
    sawDigit = true;
    // Tests magnitude * base + d > max without computing it, since the product would wrap.
    // Scanning goes on after an overflow, so a bad character further on is still reported as a
    // syntax error rather than a range error.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - uint64_t(d)) / uint64_t(base))
      overflow = true;
    magnitude = magnitude * uint64_t(base) + uint64_t(d);
  }
  // Rejects a bare prefix such as "0x" and a trailing underscore as in "1_".
  if (!sawDigit || previous == '_') return IntResult::kSyntax;
  // The negative side reaches one further: -9223372036854775808 is accepted, the same digits
  // without the sign are out of range. Negating in unsigned arithmetic below keeps that value free
  // of signed overflow.
  const uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  if (overflow || magnitude > limit) return IntResult::kRange;
  *out = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
  return IntResult::kOk;
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::Bool(bool* var, std::string name, std::string usage) {
  // Checked first because emplace would silently keep the earlier entry. The default's text is
  // taken now, so later changes to the variable do not alter the usage text.
  if (settings_.count(name)) throw std::logic_error("flag redefined: " + name);
  settings_.emplace(std::move(name),
                    Setting{Type::kBool, var, std::move(usage), *var ? "true" : ""});
}

void FlagSet::Int64(int64_t* var, std::string name, std::string usage) {
  if (settings_.count(name)) throw std::logic_error("flag redefined: " + name);
  settings_.emplace(std::move(name), Setting{Type::kInt, var, std::move(usage),
                                             *var != 0 ? std::to_string(*var) : ""});
}

void FlagSet::String(std::string* var, std::string name, std::string usage) {
  if (settings_.count(name)) throw std::logic_error("flag redefined: " + name);
  settings_.emplace(std::move(name),
                    Setting{Type::kString, var, std::move(usage), var->empty() ? "" : Quote(*var)});
}

std::string FlagSet::Usage() const {
  std::string out;
  out.append(kUsageHead).append(program_).append(":\n");
  for (const auto& [name, s] : settings_) {
    std::string entry = "  -" + name;
    if (s.type == Type::kInt) entry.append(" int");
    if (s.type == Type::kString) entry.append(" string");
    // Only a name of one letter without a type word fits beside its text: "  -v" is 4 characters
    // and gets a tab, "  -n int" is 8 and moves the text to the next line.
    entry.append(entry.size() <= 4 ? "\t" : "\n    \t");
    // Later lines of a long usage text line up under the first.
    for (char c : s.usage) {
      if (c == '\n')
        entry.append("\n    \t");
      else
        entry.push_back(c);
    }
    if (!s.defaultText.empty()) entry.append(" (default ").append(s.defaultText).append(")");
    out.append(entry).append("\n");
  }
  return out;
}

ParseOutcome FlagSet::Parse(const std::vector<std::string>& args, std::string* err) {
  auto fail = [&](std::string message) {
    err->append(message).append("\n").append(Usage());
    return ParseOutcome::kError;
  };
  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    // The first argument without a dash, or a lone "-", ends the settings without an error.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the settings
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail(std::string(kBadSyntax) + arg);
    ++i;
    bool hasValue = false;
    std::string_view value;
    // Splits at the first '=', so "-o=a=b" gives o the value "a=b".
    const size_t eq = name.find('=', 1);
    if (eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const auto it = settings_.find(std::string(name));
    if (it == settings_.end()) {
      // Reached only when the name is not registered, so a program may define its own h or help.
      if (name == "h" || name == "help") {
        err->append(Usage());
        return ParseOutcome::kHelp;
      }
      return fail(std::string(kNotDefined) + std::string(name));
    }
    Setting& s = it->second;
    // A boolean takes a value only after '='. In "-v false", v becomes true and "false" then ends
    // the loop as an argument without a dash.
    if (s.type == Type::kBool) {
      bool v = true;
      if (hasValue && !parseBool(value, &v))
        return fail("invalid boolean value " + Quote(value) + " for -" + std::string(name) + ": " +
                    std::string(kParseError));
      *static_cast<bool*>(s.var) = v;
      continue;
    }
    if (!hasValue) {
      // The index already points past the setting's name. The next argument is taken whatever it
      // starts with, so "-n -5" reads -5.
      if (i == args.size()) return fail(std::string(kNeedsArgument) + std::string(name));
      value = args[i++];
    }
    if (s.type == Type::kString) {
      *static_cast<std::string*>(s.var) = std::string(value);
      continue;
    }
    // Parsed into a local first, so a bad number leaves the caller's variable as it was.
    int64_t v = 0;
    const IntResult r = parseInt(value, &v);
    if (r != IntResult::kOk)
      return fail("invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " +
                  std::string(r == IntResult::kRange ? kOutOfRange : kParseError));
    *static_cast<int64_t*>(s.var) = v;
  }
  return ParseOutcome::kOk;
}

}  // namespace flag
