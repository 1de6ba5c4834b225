#include "conf/reader.h"

#include <toml++/toml.h>

namespace conf {

namespace {

std::string_view typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "a list";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a number";
    case toml::node_type::boolean:
      return "a boolean";
    default:
      return "a date or time";
  }
}

}  // namespace

Where Reader::WhereOf(const toml::node& v) {
  return {v.source().begin.line, v.source().begin.column};
}

void Reader::FailAt(const Where& where, std::string_view what) {
  if (*err_) return;
  *err_ = platform::Error::New(config_.At(where, what));
}

void Reader::Fail(const toml::node& v, std::string_view what) {
  FailAt(WhereOf(v), what);
}

bool Reader::wrongType(const toml::node& v, std::string_view name, std::string_view expected) {
  Fail(v, std::string(name) + ": expected " + std::string(expected) + ", got " +
              std::string(typeName(v.type())));
  return false;
}

void Reader::Each(const toml::table& table, std::string_view prefix, const Keys& keys) {
  for (auto&& [key, value] : table) {
    const Fn* fn = nullptr;
    for (const auto& [name, f] : keys)
      if (name == key.str()) fn = &f;
    if (fn == nullptr) {
      Where at{key.source().begin.line, key.source().begin.column};
      if (at.line == 0) at = WhereOf(value);
      FailAt(at, "unknown setting \"" + std::string(prefix) + std::string(key.str()) + "\"");
      return;
    }
    (*fn)(*this, value);
    if (failed()) return;
  }
}

bool Reader::Bool(const toml::node& v, std::string_view name, bool* out) {
  if (!v.is_boolean()) return wrongType(v, name, "true or false");
  *out = v.as_boolean()->get();
  return true;
}

bool Reader::String(const toml::node& v, std::string_view name, std::string* out) {
  if (!v.is_string()) return wrongType(v, name, "a string");
  *out = v.as_string()->get();
  return true;
}

bool Reader::Int(const toml::node& v, std::string_view name, int64_t min, int64_t max,
                 int64_t* out) {
  if (!v.is_integer()) return wrongType(v, name, "an integer");
  int64_t n = v.as_integer()->get();
  if (n < min || n > max) {
    Fail(v, std::string(name) + ": " + std::to_string(n) + " is outside " + std::to_string(min) +
                " to " + std::to_string(max));
    return false;
  }
  *out = n;
  return true;
}

bool Reader::Strings(const toml::node& v, std::string_view name, std::vector<std::string>* out) {
  const toml::array* list = Array(v, name);
  if (list == nullptr) return false;
  out->clear();
  for (const toml::node& item : *list) {
    std::string s;
    if (!String(item, name, &s)) return false;
    out->push_back(std::move(s));
  }
  return true;
}

const toml::table* Reader::Table(const toml::node& v, std::string_view name) {
  if (!v.is_table()) return wrongType(v, name, "a table"), nullptr;
  return v.as_table();
}

const toml::array* Reader::Array(const toml::node& v, std::string_view name) {
  if (!v.is_array()) return wrongType(v, name, "a list"), nullptr;
  return v.as_array();
}

}  // namespace conf
