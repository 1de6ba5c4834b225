#include "mod/webdav/props.h"

#include <array>
#include <charconv>

#include "mod/webdav/etag.h"
#include "mod/webdav/file_source.h"
#include "mod/webdav/status.h"
#include "platform/http/httpdate.h"
#include "platform/http/mediatype.h"
#include "platform/static/content.h"
#include "platform/xml/escape.h"

namespace webdav {

namespace {

struct PropContext {
  const ResourceRef& res;
  const tolmfs::EntryInfo& info;
};

// Appends the property's value to out.
using ValueFn = void (*)(const PropContext&, std::string& out, platform::Error*);

struct LiveProp {
  std::string_view name;
  bool onCollection;
  bool onFile;
  ValueFn value;  // nullptr: never has a value
};

void resourceType(const PropContext& c, std::string& out, platform::Error*) {
  if (c.info.IsDir()) out.append("<D:collection xmlns:D=\"DAV:\"/>");
}

void displayName(const PropContext& c, std::string& out, platform::Error*) {
  xmlx::AppendEscaped(out, c.info.Name());
}

void contentLength(const PropContext& c, std::string& out, platform::Error*) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, c.info.Size());
  out.append(digits, end);
}

void lastModified(const PropContext& c, std::string& out, platform::Error*) {
  http::AppendHTTPDate(out, c.info.ModTime());
}

void entityTag(const PropContext& c, std::string& out, platform::Error*) {
  AppendETag(out, c.info.ModTime(), c.info.Size());
}

void supportedLock(const PropContext&, std::string& out, platform::Error*) {
  out.append(
      "<D:lockentry xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype></D:lockentry>");
}

// By the path's extension, else by sniffing the first bytes of the content.
void contentType(const PropContext& c, std::string& out, platform::Error* err) {
  tolmfs::DavFilePtr file = c.res.fs.OpenFile(c.res.ctx, c.res.path, O_RDONLY, 0, err);
  if (*err) return;
  FileCloser closer(file);
  // A type from the host's database is text, not markup; escaping is a
  // no-op for every ordinary media type.
  std::string type(http::TypeByExtension(http::Extension(c.res.path)));
  if (!type.empty()) return xmlx::AppendEscaped(out, type);
  DavFileSource source(*file, c.info.Size());
  if (source.KnownType(&type)) return xmlx::AppendEscaped(out, type);
  // The file is closed right after, so it is not rewound: a pipe could
  // not be.
  type = http::SniffContentType(source, err);
  if (*err) return;
  source.SniffedType(type);
  xmlx::AppendEscaped(out, type);
}

constexpr std::array<LiveProp, 10> kLiveProps{{
    {"resourcetype", true, true, resourceType},
    {"displayname", true, true, displayName},
    {"getcontentlength", false, true, contentLength},
    {"getlastmodified", true, true, lastModified},
    {"getcontenttype", false, true, contentType},
    {"getetag", false, true, entityTag},
    {"supportedlock", true, true, supportedLock},
    {"creationdate", false, false, nullptr},
    {"getcontentlanguage", false, false, nullptr},
    {"lockdiscovery", false, false, nullptr},
}};

const LiveProp* findLive(const xmlx::Name& name) {
  if (name.space != kDAV) return nullptr;
  for (const LiveProp& p : kLiveProps)
    if (p.name == name.local) return &p;
  return nullptr;
}

bool carries(const LiveProp& p, const tolmfs::EntryInfo& info) {
  return p.value != nullptr && (info.IsDir() ? p.onCollection : p.onFile);
}

// Opens the resource and takes its Stat; the file is closed before return.
tolmfs::EntryInfoPtr statOpened(const ResourceRef& res, platform::Error* err) {
  tolmfs::DavFilePtr file = res.fs.OpenFile(res.ctx, res.path, O_RDONLY, 0, err);
  if (*err) return nullptr;
  FileCloser closer(file);
  tolmfs::EntryInfoPtr info = file->Stat(err);
  if (*err) return nullptr;
  if (!info) *err = platform::Error::Of(tolmfs::NotFound);
  return info;
}

}  // namespace

bool IsLiveProperty(const xmlx::Name& name) {
  return findLive(name) != nullptr;
}

std::vector<xmlx::Name> Propnames(const ResourceRef& res, platform::Error* err) {
  tolmfs::EntryInfoPtr info = statOpened(res, err);
  std::vector<xmlx::Name> names;
  if (*err) return names;
  for (const LiveProp& p : kLiveProps)
    if (carries(p, *info)) names.push_back({std::string(kDAV), std::string(p.name)});
  return names;
}

std::vector<Propstat> Props(const ResourceRef& res, const std::vector<xmlx::Name>& names,
                            platform::Error* err) {
  tolmfs::EntryInfoPtr info = statOpened(res, err);
  if (*err) return {};
  PropContext ctx{res, *info};
  Propstat found{200, {}, {}};
  Propstat missing{404, {}, {}};
  for (const xmlx::Name& name : names) {
    const LiveProp* p = findLive(name);
    if (p == nullptr || !carries(*p, *info)) {
      missing.props.push_back({name, ""});
      continue;
    }
    std::string value;
    p->value(ctx, value, err);
    if (*err) return {};
    found.props.push_back({name, std::move(value)});
  }
  std::vector<Propstat> groups;
  if (!found.props.empty()) groups.push_back(std::move(found));
  if (!missing.props.empty()) groups.push_back(std::move(missing));
  return groups;
}

void AppendAllProp(const ResourceRef& res, std::string& out, platform::Error* err) {
  // The names as the first open lists them, the values from the second.
  tolmfs::EntryInfoPtr listed = statOpened(res, err);
  if (*err) return;
  tolmfs::EntryInfoPtr info = statOpened(res, err);
  if (*err) return;
  PropContext ctx{res, *info};
  const std::size_t start = out.size();
  bool found = false, missing = false;
  out.append("<D:propstat><D:prop>");
  for (const LiveProp& p : kLiveProps) {
    if (!carries(p, *listed)) continue;
    if (!carries(p, *info)) {
      missing = true;
      continue;
    }
    found = true;
    out.append("<D:").append(p.name).append(">");
    p.value(ctx, out, err);
    if (*err) {
      out.resize(start);
      return;
    }
    out.append("</D:").append(p.name).append(">");
  }
  if (!found) {
    out.resize(start);
  } else {
    // Made once: every entry of a listing ends with it.
    static const std::string kFound =
        "</D:prop><D:status>" + StatusLine(200) + "</D:status></D:propstat>";
    out.append(kFound);
  }
  if (!missing) return;
  out.append("<D:propstat><D:prop>");
  for (const LiveProp& p : kLiveProps) {
    if (!carries(p, *listed) || carries(p, *info)) continue;
    out.append("<D:").append(p.name).append("></D:").append(p.name).append(">");
  }
  static const std::string kMissing =
      "</D:prop><D:status>" + StatusLine(404) + "</D:status></D:propstat>";
  out.append(kMissing);
}

}  // namespace webdav
