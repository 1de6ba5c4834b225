// Properties of a resource: the live-property table and the property groups
// (name lists and values) that PROPFIND reports.
//
// No resource of this system stores dead properties, so every name outside
// the table (and every table name the resource does not carry) is reported
// in the 404 group.
//
// With a Compat: lockdiscovery is carried by every resource (the locks in
// force over it, without temporary ones), a root folder's displayname is
// its name in the share, and quota-available-bytes and quota-used-bytes
// (RFC 4331, from the file system a collection lies on) are answered when
// asked for by name, never listed.
//
// Thread safety: the table is constant; the functions use only their
// arguments and the file system, which must allow concurrent calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mod/tolmfs/typedef.h"
#include "mod/webdav/lockdiscovery.h"
#include "mod/webdav/locksystem.h"
#include "platform/xml/reader.h"

namespace webdav {

inline constexpr std::string_view kDAV = "DAV:";

struct Property {
  xmlx::Name name;
  std::string innerXML;  // inserted as markup, unescaped
};

// One D:propstat group: a status and its properties, in order.
struct Propstat {
  int status = 200;
  std::vector<Property> props;
  std::string errorXML;  // content of a D:error element; "" for none
};

struct MethodCall;

// Where a resource is: the file system and the path it is opened by; and
// the request asking, whose Compat may add to what the table gives (null:
// the table alone).
struct ResourceRef {
  tolmfs::FlowRouter& fs;
  const tolmfs::RequestContext& ctx;
  std::string_view path;
  const MethodCall* call = nullptr;
};

// Whether name is one of the live properties (the never-valued included).
bool IsLiveProperty(const xmlx::Name& name);

// Opens the resource, takes its Stat and lists the names of the live
// properties it carries. On failure, *err is set and the list is empty.
std::vector<xmlx::Name> Propnames(const ResourceRef& res, platform::Error* err);

// Opens the resource, takes its Stat and computes the named properties: a
// 200 group with the values it has and a 404 group with the others (empty
// values), each in the order of names; a group without names is left out.
// On failure of the open, the Stat or any value, *err is set.
std::vector<Propstat> Props(const ResourceRef& res, const std::vector<xmlx::Name>& names,
                            platform::Error* err);

// What an allprop without include names answers for the resource: the
// D:propstat groups of Props(res, Propnames(res)) as the multi-status
// document writes them, appended to out, with the same opens in the same
// order and without building the lists. On error out is as it was.
void AppendAllProp(const ResourceRef& res, std::string& out, platform::Error* err);

}  // namespace webdav
