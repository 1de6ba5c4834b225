/*
 * Fills Config::compat from two tables of the configuration file. Each switch is a row pairing a
 * name with a member of Compat, from which ReadCompat builds its handlers, so a new switch needs a
 * member and a row. ReadProxy parses the trusted networks one by one and stops at the first that
 * does not parse.
 */
#include "conf/compat.h"

#include <toml++/toml.h>

#include "conf/reader.h"

namespace conf {

namespace {

// A switch of [compat]: the setting's name and the member it sets.
struct Switch {
  std::string_view name;
  // A pointer to member, since the Compat to write belongs to the Reader's configuration and is
  // known only at the call.
  bool Compat::*member;
};

constexpr Switch kSwitches[] = {
    {"lockdiscovery", &Compat::lockDiscovery},
    {"share_root", &Compat::shareRoot},
    {"folder_page", &Compat::folderPage},
    {"proppatch_folders", &Compat::proppatchFolders},
    {"modification_times", &Compat::modificationTimes},
    {"quota", &Compat::quota},
};

}  // namespace

void ReadCompat(Reader& r, const toml::node& v) {
  const toml::table* t = r.Table(v, "compat");
  if (t == nullptr) return;
  static const Reader::Keys kKeys = [] {
    Reader::Keys keys;
    for (const Switch& s : kSwitches) {
      // The row is captured by value, so the handler does not depend on the loop variable.
      keys.push_back({s.name, [s](Reader& r, const toml::node& n) {
                        r.Bool(n, "compat." + std::string(s.name), &(r.config().compat.*s.member));
                      }});
    }
    return keys;
  }();
  r.Each(*t, "compat.", kKeys);
}

void ReadProxy(Reader& r, const toml::node& v) {
  const toml::table* t = r.Table(v, "proxy");
  if (t == nullptr) return;
  static const Reader::Keys kKeys = {
      {"trusted",
       [](Reader& r, const toml::node& n) {
         const toml::array* list = r.Array(n, "proxy.trusted");
         if (list == nullptr) return;
         for (const toml::node& item : *list) {
           std::string text;
           if (!r.String(item, "proxy.trusted", &text)) return;
           http::IPNet net;
           if (!http::ParseIPNet(text, &net))
             return r.Fail(item, "proxy.trusted: \"" + text +
                                     "\" is no address or network (use \"127.0.0.1\", \"::1\" "
                                     "or \"10.0.0.0/8\")");
           // Networks are appended in the order of the file.
           r.config().compat.trustedProxies.push_back(net);
         }
       }},
  };
  r.Each(*t, "proxy.", kKeys);
}

}  // namespace conf
