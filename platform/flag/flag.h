// The command-line flag set: one or two dashes, "=value", booleans that
// never take the next argument, integers in four bases with digit
// separators, help and the generated usage text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace flag {

enum class ParseOutcome {
  kOk,     // every setting read
  kHelp,   // -h or -help: the usage text was written; exit 0
  kError,  // a message line and the usage text were written; exit 2
};

class FlagSet {
 public:
  // program is argv[0], shown in the usage text.
  explicit FlagSet(std::string program);

  // Registers a setting; the pointer must outlive the set. The default is
  // the value the variable holds now.
  void Bool(bool* var, std::string name, std::string usage);
  void Int64(int64_t* var, std::string name, std::string usage);
  void String(std::string* var, std::string name, std::string usage);

  // Parses args (without the program name). Messages and the usage text go
  // to `err` (the process passes a writer to standard error).
  ParseOutcome Parse(const std::vector<std::string>& args, std::string* err);

  // The usage text: "Usage of PROG:\n" and one entry per setting.
  std::string Usage() const;

 private:
  enum class Type { kBool, kInt, kString };
  struct Setting {
    Type type;
    void* var;
    std::string usage;
    std::string defaultText;  // as shown in "(default ...)"; "" for zero
  };
  std::string program_;
  std::map<std::string, Setting> settings_;  // byte order of names
};

// The text in double quotes, with a backslash before a quote or backslash
// and escapes for bytes and characters that cannot be printed.
std::string Quote(std::string_view s);

}  // namespace flag
