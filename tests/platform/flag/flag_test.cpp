/*
 * Checks a command-line flag parser by what its caller can observe: the outcome, the text left in
 * err and the variables bound at registration. The parsing tables build a new Settings for each
 * case, so values set by one command line cannot reach the next. Parse writes through the pointers
 * given at registration, which is why the tests look at the fields and not at the set. The error
 * and help tests compare against kUsage too, so a change in the usage layout shows up there as
 * well as in the usage tests.
 */
#include "platform/flag/flag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// Compared byte for byte, tabs included. A one-letter boolean such as -s keeps its help on the
// same line after a tab; the others put it on the next line after four spaces and a tab. The words
// "Default false" after -s belong to its help text, since a false default is not printed.
const char kUsage[] =
    "Usage of ./tolmfsd:\n"
    "  -c string\n"
    "    \tPath to the config folder (default \"./config\")\n"
    "  -dev\n"
    "    \tEnable development mode\n"
    "  -p int\n"
    "    \tPort to serve on (Plain HTTP) (default 9000)\n"
    "  -s\tServe HTTPS. Default false\n";

// The daemon's four settings, with their defaults.
struct Settings {
  int64_t port = 9000;
  bool dev = false;
  std::string config = "./config";
  bool secure = false;
  // Holds the addresses of the four fields above, so a Settings has to stay where it was built for
  // as long as its set is parsed.
  flag::FlagSet set{"./tolmfsd"};
  // The member initializers have run before this body, so each variable already holds its default
  // when it is registered.
  Settings() {
    // Registered out of order: the usage text sorts them.
    set.Bool(&secure, "s", "Serve HTTPS. Default false");
    set.Int64(&port, "p", "Port to serve on (Plain HTTP)");
    set.Bool(&dev, "dev", "Enable development mode");
    set.String(&config, "c", "Path to the config folder");
  }
};

TEST(FlagUsage, ListsSettingsInNameOrder) {
  Settings s;
  EXPECT_EQ(s.set.Usage(), kUsage);
}

// A false, 0 or empty default leaves out the "(default ...)" part, while -3 is printed. String
// defaults appear quoted and escaped, and each line of a help text gets its own indent, as the
// "two\nlines" case shows. One letter is not enough for the one-line form: -e takes a value, so
// its help moves to the next line, unlike that of -x.
TEST(FlagUsage, ZeroDefaultsAreNotShownOthersAre) {
  bool on = true, off = false;
  int64_t zero = 0, negative = -3;
  std::string empty, quoted = "a \"b\"\n";
  flag::FlagSet set("prog");
  set.Bool(&on, "on", "u1");
  set.Bool(&off, "x", "u2");
  set.Int64(&zero, "zero", "u3");
  set.Int64(&negative, "n", "u4");
  set.String(&empty, "e", "u5");
  set.String(&quoted, "q", "two\nlines");
  EXPECT_EQ(set.Usage(),
            "Usage of prog:\n"
            "  -e string\n    \tu5\n"
            "  -n int\n    \tu4 (default -3)\n"
            "  -on\n    \tu1 (default true)\n"
            "  -q string\n    \ttwo\n    \tlines (default \"a \\\"b\\\"\\n\")\n"
            "  -x\tu2\n"
            "  -zero int\n    \tu3\n");
}

// Each row gives the arguments and then all four resulting values, so a row also shows that flags
// it did not name kept their defaults. For example "-p", "0x1F90" gives 4096 + 3840 + 144 = 8080,
// and a repeated flag keeps its last value.
TEST(FlagParse, AcceptedCommandLines) {
  const struct {
    Args args;
    int64_t port;
    bool dev;
    std::string config;
    bool secure;
  } cases[] = {
      {{}, 9000, false, "./config", false},
      {{"-p", "8080"}, 8080, false, "./config", false},
      {{"--p", "8080"}, 8080, false, "./config", false},
      {{"-p=8080"}, 8080, false, "./config", false},
      {{"--p=8080"}, 8080, false, "./config", false},
      {{"-p", "0x1F90"}, 8080, false, "./config", false},
      {{"-p", "1", "-p", "2"}, 2, false, "./config", false},
      {{"-dev"}, 9000, true, "./config", false},
      {{"--dev", "-s"}, 9000, true, "./config", true},
      {{"-dev=false"}, 9000, false, "./config", false},
      {{"-dev", "-dev=0"}, 9000, false, "./config", false},
      // A boolean never takes the next argument; "false" stops the reading.
      {{"-dev", "false", "-p", "8080"}, 9000, true, "./config", false},
      {{"-c="}, 9000, false, "", false},
      {{"-c", ""}, 9000, false, "", false},
      {{"-c", "-dev"}, 9000, false, "-dev", false},
      {{"-c=a=b"}, 9000, false, "a=b", false},
      {{"-c", "--", "-dev"}, 9000, true, "--", false},
      // What stops the reading, and is ignored with all that follows.
      {{"serve", "-p", "1"}, 9000, false, "./config", false},
      {{"--", "-p", "1"}, 9000, false, "./config", false},
      {{"-", "-p", "1"}, 9000, false, "./config", false},
      {{"", "-p", "1"}, 9000, false, "./config", false},
      {{"-s", "x", "-x"}, 9000, false, "./config", true},
  };
  for (const auto& c : cases) {
    Settings s;
    std::string err;
    std::string label;
    // Brackets keep an empty argument visible in a failure message: {"-c", ""} becomes "[-c][]".
    for (const auto& a : c.args) label += "[" + a + "]";
    ASSERT_EQ(s.set.Parse(c.args, &err), flag::ParseOutcome::kOk) << label << "\n" << err;
    // Ignored trailing arguments are not reported either: err stays empty even for {"-s", "x",
    // "-x"}, where -x is not defined.
    EXPECT_EQ(err, "") << label;
    EXPECT_EQ(s.port, c.port) << label;
    EXPECT_EQ(s.dev, c.dev) << label;
    EXPECT_EQ(s.config, c.config) << label;
    EXPECT_EQ(s.secure, c.secure) << label;
  }
}

TEST(FlagParse, BooleanWords) {
  const struct {
    const char* word;
    bool want;
  } cases[] = {
      {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
      {"true", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& c : cases) {
    Settings s;
    // Starts from the opposite value, so a word that was accepted but never stored would fail the
    // check.
    s.dev = !c.want;
    std::string err;
    // The word has to be joined with "=", because a boolean does not take the following argument
    // as its value.
    ASSERT_EQ(s.set.Parse({std::string("-dev=") + c.word}, &err), flag::ParseOutcome::kOk)
        << c.word;
    EXPECT_EQ(s.dev, c.want) << c.word;
  }
}

// The prefix picks the base: 0x, 0o and 0b in either case, and a bare leading 0 means octal, so
// "010" is 8. An underscore may stand between digits or right after the prefix. The last three
// rows are the ends of the int64_t range; the lowest is accepted although its magnitude has no
// positive counterpart.
TEST(FlagParse, IntegerSyntaxes) {
  const struct {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0x2328", 9000},
      {"9_000", 9000},
      {"010", 8},
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {"-5", -5},
      {"0X1f", 31},
      {"0o17", 15},
      {"0O17", 15},
      {"0b1010", 10},
      {"0B1", 1},
      {"0x_1F", 31},
      {"0_10", 8},
      {"1_000_000", 1000000},
      {"-0x10", -16},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
  };
  for (const auto& c : cases) {
    Settings s;
    std::string err;
    // The text is a separate argument, so "-5" also shows that a value may begin with a dash.
    ASSERT_EQ(s.set.Parse({"-p", c.text}, &err), flag::ParseOutcome::kOk) << c.text << "\n" << err;
    EXPECT_EQ(s.port, c.want) << c.text;
  }
}

// Syntax errors repeat the argument as typed, while the other messages name the flag with a single
// dash, so "--x=1" is reported as -x. Rejected values are quoted with escapes. A well-formed
// number that does not fit says "value out of range" instead of "parse error": 9223372036854775808
// is one above the maximum.
TEST(FlagParse, ErrorMessagesThenUsage) {
  const struct {
    Args args;
    // The first line only; the newline and the usage text are added in the comparison below.
    std::string message;
  } cases[] = {
      {{"---p"}, "bad flag syntax: ---p"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1", "-p", "1"}, "flag provided but not defined: -x"},
      {{"-dev=maybe"}, "invalid boolean value \"maybe\" for -dev: parse error"},
      {{"-dev="}, "invalid boolean value \"\" for -dev: parse error"},
      {{"-p"}, "flag needs an argument: -p"},
      {{"-dev", "--c"}, "flag needs an argument: -c"},
      {{"-p", "-dev"}, "invalid value \"-dev\" for flag -p: parse error"},
      {{"-p="}, "invalid value \"\" for flag -p: parse error"},
      {{"-p=abc"}, "invalid value \"abc\" for flag -p: parse error"},
      {{"-p", "9__000"}, "invalid value \"9__000\" for flag -p: parse error"},
      {{"-p", "_9"}, "invalid value \"_9\" for flag -p: parse error"},
      {{"-p", "9_"}, "invalid value \"9_\" for flag -p: parse error"},
      {{"-p", "0x"}, "invalid value \"0x\" for flag -p: parse error"},
      {{"-p", "08"}, "invalid value \"08\" for flag -p: parse error"},
      {{"-p", "0b2"}, "invalid value \"0b2\" for flag -p: parse error"},
      {{"-p", "1e3"}, "invalid value \"1e3\" for flag -p: parse error"},
      {{"-p", " 1"}, "invalid value \" 1\" for flag -p: parse error"},
      {{"-p", "+-1"}, "invalid value \"+-1\" for flag -p: parse error"},
      {{"-p", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -p: value out of range"},
      {{"-p", "-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -p: value out of range"},
      {{"-p", "0x8000000000000000"},
       "invalid value \"0x8000000000000000\" for flag -p: value out of range"},
      {{"-p", "99999999999999999999999"},
       "invalid value \"99999999999999999999999\" for flag -p: value out of range"},
      {{"-p", "a\tb\"\\"}, "invalid value \"a\\tb\\\"\\\\\" for flag -p: parse error"},
      // The first error ends the reading, even before a help request.
      {{"-x", "-h"}, "flag provided but not defined: -x"},
  };
  for (const auto& c : cases) {
    Settings s;
    std::string err;
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    EXPECT_EQ(s.set.Parse(c.args, &err), flag::ParseOutcome::kError) << label;
    EXPECT_EQ(err, c.message + "\n" + kUsage) << label;
  }
}

// A value joined to the help flag makes no difference, so "--help=no" still asks for help. In the
// last row -p takes "1", then -h ends the reading before the undefined -x can cause an error.
TEST(FlagParse, HelpWritesUsageOnly) {
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--h"}, Args{"--help"}, Args{"-h=1"},
                           Args{"--help=no"}, Args{"-p", "1", "-h", "-x"}}) {
    Settings s;
    std::string err;
    EXPECT_EQ(s.set.Parse(args, &err), flag::ParseOutcome::kHelp) << args[0];
    EXPECT_EQ(err, kUsage) << args[0];
  }
}

// Registering "help" takes over only that name. The same set still answers -h with the usage
// outcome.
TEST(FlagParse, DefinedHelpSettingIsASettingLikeAnyOther) {
  bool help = false;
  flag::FlagSet set("prog");
  set.Bool(&help, "help", "show help");
  std::string err;
  EXPECT_EQ(set.Parse({"-help"}, &err), flag::ParseOutcome::kOk);
  EXPECT_TRUE(help);
  EXPECT_EQ(set.Parse({"-h"}, &err), flag::ParseOutcome::kHelp);
}

TEST(Quote, LikeGoPercentQ) {
  const struct {
    // A std::string, not a char pointer, so that the row with a zero byte can carry its length.
    std::string in;
    const char* want;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"\"\\", "\"\\\"\\\\\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xC2\x85", "\"\\u0085\""},      // C1 control
      {"\xC2\xA0", "\"\\u00a0\""},      // no-break space
      {"\xE2\x80\x8B", "\"\\u200b\""},  // zero-width space
      {"\xEF\xBB\xBF", "\"\\ufeff\""},  // byte order mark
      {"\xEE\x80\x80", "\"\\ue000\""},  // private use
      {"\xF3\xB0\x80\x80", "\"\\U000f0000\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // U+FFFD itself is printable
      {"\xFF", "\"\\xff\""},
      {"\xC0\x80", "\"\\xc0\\x80\""},           // overlong
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate
      {"\xE2\x82", "\"\\xe2\\x82\""},           // truncated
      {"a\xE2\x82z", "\"a\\xe2\\x82z\""},
  };
  for (const auto& c : cases) EXPECT_EQ(flag::Quote(c.in), c.want) << c.want;
}

}  // namespace
