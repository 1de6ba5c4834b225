#include "mod/webdav/props.h"

#include <sys/statvfs.h>

#include <array>
#include <charconv>

#include "mod/tolmfs/fastpaths.h"
#include "mod/webdav/etag.h"
#include "mod/webdav/file_source.h"
#include "mod/webdav/lockdiscovery.h"
#include "mod/webdav/locksystem.h"
#include "mod/webdav/method.h"
#include "mod/webdav/status.h"
#include "platform/base/cooperate.h"
#include "platform/http/httpdate.h"
#include "platform/http/mediatype.h"
#include "platform/path/path.h"
#include "platform/static/content.h"
#include "platform/xml/escape.h"
#include "platform/xml/reader.h"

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
  std::string_view open, close;  // "<D:name>" and "</D:name>"
  bool onCollection;
  bool onFile;
  ValueFn value;  // nullptr: never has a value
};

void resourceType(const PropContext& c, std::string& out, platform::Error*) {
  if (c.info.IsDir()) out.append("<D:collection xmlns:D=\"DAV:\"/>");
}

const Compat* compatOf(const ResourceRef& res) {
  return res.call != nullptr ? res.call->compat : nullptr;
}

void displayName(const PropContext& c, std::string& out, platform::Error*) {
  // A root folder is known by its name in the share, not by its folder's.
  // A file is none, and a listing's files need no resource name.
  if (c.info.IsDir() && compatOf(c.res) && c.res.call->config.isFixed) {
    const Config& config = c.res.call->config;
    std::string resource = ResourceOf(config, c.res.path);
    if (config.isFixed(resource)) return xmlx::AppendEscaped(out, path::Base(resource));
  }
  xmlx::AppendEscaped(out, c.info.Name());
}

void contentLength(const PropContext& c, std::string& out, platform::Error*) {
  // 24 characters hold any 64-bit integer, which needs at most 20 with its sign, so the conversion
  // cannot run out of room.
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

void lockDiscovery(const PropContext& c, std::string& out, platform::Error*) {
  const Config& config = c.res.call->config;
  if (!config.lockSystem->MayCover()) return;
  const std::string resource = ResourceOf(config, c.res.path);
  std::vector<ActiveLock> locks = c.res.call->discovery != nullptr
                                      ? c.res.call->discovery->Of(*config.lockSystem, resource)
                                      : config.lockSystem->Covering(resource);
  AppendActiveLocks(out, locks);
}

// A listing's entries mostly share one type: this thread's last one is
// escaped once.
void appendTypeText(std::string& out, std::string_view type) {
  thread_local std::string lastType, lastEscaped;
  if (type != lastType) {
    lastType.assign(type);
    lastEscaped.clear();
    xmlx::AppendEscaped(lastEscaped, type);
  }
  out.append(lastEscaped);
}

// By the path's extension, else by sniffing the first bytes of the content.
void contentType(const PropContext& c, std::string& out, platform::Error* err) {
  // A type from the host's database is text, not markup; escaping is a
  // no-op for every ordinary media type.
  std::string_view byName = http::TypeByExtension(http::Extension(c.res.path));
  // The entry was opened just before; only the trace would show this open.
  if (!byName.empty() && !tolmfs::TracedOf(c.res.fs)) return appendTypeText(out, byName);
  tolmfs::DavFilePtr file = c.res.fs.OpenFile(c.res.ctx, c.res.path, O_RDONLY, 0, err);
  if (*err) return;
  FileCloser closer(file);
  if (!byName.empty()) return xmlx::AppendEscaped(out, byName);
  std::string type;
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
    {"resourcetype", "<D:resourcetype>", "</D:resourcetype>", true, true, resourceType},
    {"displayname", "<D:displayname>", "</D:displayname>", true, true, displayName},
    {"getcontentlength", "<D:getcontentlength>", "</D:getcontentlength>", false, true,
     contentLength},
    {"getlastmodified", "<D:getlastmodified>", "</D:getlastmodified>", true, true, lastModified},
    {"getcontenttype", "<D:getcontenttype>", "</D:getcontenttype>", false, true, contentType},
    {"getetag", "<D:getetag>", "</D:getetag>", false, true, entityTag},
    {"supportedlock", "<D:supportedlock>", "</D:supportedlock>", true, true, supportedLock},
    {"creationdate", "<D:creationdate>", "</D:creationdate>", false, false, nullptr},
    {"getcontentlanguage", "<D:getcontentlanguage>", "</D:getcontentlanguage>", false, false,
     nullptr},
    {"lockdiscovery", "<D:lockdiscovery>", "</D:lockdiscovery>", false, false, lockDiscovery},
}};

// Each tag is its name's: <D:name> and </D:name>.
constexpr bool tagsMatch() {
  for (const LiveProp& p : kLiveProps) {
    if (p.open.size() != p.name.size() + 4 || p.close.size() != p.name.size() + 5) return false;
    if (p.open.substr(0, 3) != "<D:" || p.open.substr(3, p.name.size()) != p.name ||
        p.open.back() != '>')
      return false;
    if (p.close.substr(0, 4) != "</D:" || p.close.substr(4, p.name.size()) != p.name ||
        p.close.back() != '>')
      return false;
  }
  return true;
}
static_assert(tagsMatch());

// The file system the open resource lies on, from fstatvfs; false when it
// has none to ask (the share root).
bool fileSystemOf(const PropContext& c, struct statvfs* st, platform::Error* err) {
  tolmfs::DavFilePtr file = c.res.fs.OpenFile(c.res.ctx, c.res.path, O_RDONLY, 0, err);
  if (*err) return false;
  FileCloser closer(file);
  const int fd = tolmfs::FdOf(*file);
  if (fd < 0) return false;
  int rc = 0;
  // A network file system may take long to answer.
  platform::Offload([&] { rc = ::fstatvfs(fd, st); });
  return rc == 0;
}

void appendNumber(std::string& out, uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

bool quotaAvailable(const PropContext& c, std::string& out, platform::Error* err) {
  struct statvfs st;
  if (!fileSystemOf(c, &st, err)) return false;
  appendNumber(out, uint64_t(st.f_bavail) * st.f_frsize);
  return true;
}

bool quotaUsed(const PropContext& c, std::string& out, platform::Error* err) {
  struct statvfs st;
  if (!fileSystemOf(c, &st, err)) return false;
  appendNumber(out, uint64_t(st.f_blocks - st.f_bfree) * st.f_frsize);
  return true;
}

// Properties a collection answers only when asked for by name, with a
// Compat that allows them; the value function says whether there is one.
struct NamedProp {
  std::string_view name;
  bool (*value)(const PropContext&, std::string& out, platform::Error*);
};

constexpr NamedProp kQuotaProps[] = {
    {"quota-available-bytes", quotaAvailable},
    {"quota-used-bytes", quotaUsed},
};

const NamedProp* findNamed(const xmlx::Name& name, const ResourceRef& res,
                           const tolmfs::EntryInfo& info) {
  const Compat* compat = compatOf(res);
  if (compat == nullptr || !compat->quota || !info.IsDir() || name.space != kDAV) return nullptr;
  for (const NamedProp& p : kQuotaProps)
    if (p.name == name.local) return &p;
  return nullptr;
}

// The namespace must match as well as the local name, so getetag outside DAV: is not live. The
// result points into the constant table and stays valid.
const LiveProp* findLive(const xmlx::Name& name) {
  if (name.space != kDAV) return nullptr;
  for (const LiveProp& p : kLiveProps)
    if (p.name == name.local) return &p;
  return nullptr;
}

bool carries(const LiveProp& p, bool dir, const ResourceRef& res) {
  if (p.value == lockDiscovery) {
    const Compat* compat = compatOf(res);
    return compat != nullptr && compat->lockDiscovery;
  }
  return p.value != nullptr && (dir ? p.onCollection : p.onFile);
}
bool carries(const LiveProp& p, const tolmfs::EntryInfo& info, const ResourceRef& res) {
  return carries(p, info.IsDir(), res);
}

// Opens the resource and takes its Stat; the file is closed before return.
tolmfs::EntryInfoPtr statOpened(const ResourceRef& res, platform::Error* err) {
  tolmfs::DavFilePtr file = res.fs.OpenFile(res.ctx, res.path, O_RDONLY, 0, err);
  if (*err) return nullptr;
  FileCloser closer(file);
  tolmfs::EntryInfoPtr info = file->Stat(err);
  if (*err) return nullptr;
  // A missing Stat without an error becomes NotFound, so callers may dereference the result once
  // *err is clear.
  if (!info) *err = platform::Error::Of(tolmfs::NotFound);
  return info;
}

// The markup of an allprop answer whose entry is of one kind throughout:
// the texts between the values, each closing tag joined with the next
// opening one, made once for each kind of entry and each lock discovery
// setting.
struct AllPropPlan {
  struct Step {
    std::string before;  // the markup that precedes the value
    ValueFn value;
  };
  std::vector<Step> steps;
  std::string after;  // the last closing tag and the propstat's end
};

AllPropPlan makePlan(bool dir, bool lockDiscovery) {
  AllPropPlan plan;
  std::string pending = "<D:propstat><D:prop>";
  for (const LiveProp& p : kLiveProps) {
    const bool carried = p.value == webdav::lockDiscovery
                             ? lockDiscovery
                             : p.value != nullptr && (dir ? p.onCollection : p.onFile);
    if (!carried) continue;
    pending.append(p.open);
    plan.steps.push_back({std::move(pending), p.value});
    pending.assign(p.close);
  }
  plan.after = pending + "</D:prop><D:status>" + StatusLine(200) + "</D:status></D:propstat>";
  return plan;
}

const AllPropPlan& planFor(bool dir, const ResourceRef& res) {
  static const std::array<AllPropPlan, 4> kPlans{makePlan(false, false), makePlan(false, true),
                                                 makePlan(true, false), makePlan(true, true)};
  const Compat* compat = compatOf(res);
  const bool lockDiscovery = compat != nullptr && compat->lockDiscovery;
  return kPlans[(dir ? 2 : 0) + (lockDiscovery ? 1 : 0)];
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
    if (carries(p, *info, res)) names.push_back({std::string(kDAV), std::string(p.name)});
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
    if (p == nullptr) {
      if (const NamedProp* q = findNamed(name, res, *info)) {
        std::string value;
        if (q->value(ctx, value, err)) {
          found.props.push_back({name, std::move(value)});
          continue;
        }
        if (*err) return {};
      }
    }
    if (p == nullptr || !carries(*p, *info, res)) {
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
  // The names as the first open lists them, the values from the second;
  // without a trace the first one's serve for both.
  tolmfs::EntryInfoPtr listed = statOpened(res, err);
  if (*err) return;
  tolmfs::EntryInfoPtr info = tolmfs::TracedOf(res.fs) ? statOpened(res, err) : listed;
  if (*err) return;
  PropContext ctx{res, *info};
  const std::size_t start = out.size();
  bool found = false, missing = false;
  const bool listedDir = listed->IsDir(), infoDir = info->IsDir();
  if (listedDir == infoDir) {
    // Every property listed has its value: one propstat, from the plan.
    const AllPropPlan& plan = planFor(infoDir, res);
    for (const AllPropPlan::Step& step : plan.steps) {
      out.append(step.before);
      step.value(ctx, out, err);
      if (*err) {
        out.resize(start);
        return;
      }
    }
    out.append(plan.after);
    return;
  }
  out.append("<D:propstat><D:prop>");
  for (const LiveProp& p : kLiveProps) {
    if (!carries(p, listedDir, res)) continue;
    if (!carries(p, infoDir, res)) {
      missing = true;
      continue;
    }
    found = true;
    out.append(p.open);
    p.value(ctx, out, err);
    if (*err) {
      out.resize(start);
      return;
    }
    out.append(p.close);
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
    if (!carries(p, listedDir, res) || carries(p, infoDir, res)) continue;
    out.append(p.open).append(p.close);
  }
  static const std::string kMissing =
      "</D:prop><D:status>" + StatusLine(404) + "</D:status></D:propstat>";
  out.append(kMissing);
}

}  // namespace webdav
