// Reader: walks the parsed file for Config, one table at a time, and
// keeps the first error in the form "FILE:LINE:COLUMN: what".
//
// Each table's settings are a table of name and reading function (Keys);
// a name not in it is an unknown setting. A later section of the file
// adds its own Keys and reads its table with Each.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conf/config.h"

namespace toml {
inline namespace v3 {
class node;
class table;
class array;
}  // namespace v3
}  // namespace toml

namespace conf {

class Reader {
 public:
  using Fn = std::function<void(Reader&, const toml::node&)>;
  using Keys = std::vector<std::pair<std::string_view, Fn>>;

  Reader(Config& config, std::string folder, platform::Error* err)
      : config_(config), folder_(std::move(folder)), err_(err) {}

  Config& config() { return config_; }
  // The configuration folder, against which files it names are resolved.
  const std::string& folder() const { return folder_; }
  bool failed() const { return static_cast<bool>(*err_); }

  // Reads every setting of table with keys; prefix names the table in
  // messages ("tls."). Stops at the first error.
  void Each(const toml::table& table, std::string_view prefix, const Keys& keys);

  // Typed values: false (and the error set) for a value of another type.
  bool Bool(const toml::node& v, std::string_view name, bool* out);
  bool String(const toml::node& v, std::string_view name, std::string* out);
  bool Int(const toml::node& v, std::string_view name, int64_t min, int64_t max, int64_t* out);
  bool Strings(const toml::node& v, std::string_view name, std::vector<std::string>* out);
  const toml::table* Table(const toml::node& v, std::string_view name);
  const toml::array* Array(const toml::node& v, std::string_view name);

  // Sets the error (the first one counts) at the value, or at a place.
  void Fail(const toml::node& v, std::string_view what);
  void FailAt(const Where& where, std::string_view what);
  // Sets an error made elsewhere, in a form of its own (another file's).
  void FailWith(platform::Error err) {
    if (!*err_) *err_ = std::move(err);
  }

  static Where WhereOf(const toml::node& v);

  // Fails with "NAME: expected EXPECTED, got TYPE"; returns false.
  bool wrongType(const toml::node& v, std::string_view name, std::string_view expected);

 private:
  Config& config_;
  std::string folder_;
  platform::Error* err_;
};

// The top level's settings; Parse reads the file with them.
const Reader::Keys& TopLevelKeys();

}  // namespace conf
