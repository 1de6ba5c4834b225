// PROPFIND: look up the target, read Depth and the body, walk and stream
// the multi-status answer.
#include <algorithm>
#include <array>
#include <utility>

#include "mod/webdav/body.h"
#include "mod/webdav/hrefescape.h"
#include "mod/webdav/method.h"
#include "mod/webdav/multistatus.h"
#include "mod/webdav/propfind_body.h"
#include "mod/webdav/props.h"
#include "mod/webdav/texts.h"
#include "mod/webdav/walk.h"
#include "platform/base/pooledtext.h"
#include "platform/path/path.h"

namespace webdav {

namespace {

constexpr std::array<std::pair<std::string_view, Depth>, 3> kDepths{{
    {"0", Depth::Zero},
    {"1", Depth::One},
    {"infinity", Depth::Infinity},
}};

bool parseDepth(const http::Header& h, Depth* depth) {
  *depth = Depth::Infinity;
  if (!h.Has("Depth")) return true;
  for (const auto& [text, d] : kDepths) {
    if (h.Get("Depth") == text) {
      *depth = d;
      return true;
    }
  }
  return false;
}

// Permission refusals and failures that name an operation and a path leave
// the resource out; anything else stops the walk. Running out of
// descriptors says nothing of the resource, and would leave out every
// resource after it too: it stops the walk.
bool leftOut(const platform::Error& err) {
  if (platform::Is(err, platform::kNoDescriptors)) return false;
  return platform::Is(err, platform::kPermission) || err.IsPathError();
}

// The plain answer for a target that could not be reported at all.
int targetStatus(const platform::Error& err) {
  if (platform::Is(err, platform::kPermission)) return 403;
  if (platform::Is(err, tolmfs::NotFound)) return 404;
  return 500;
}

// The href path into href: the prefix put back in front of the resource
// path, cleaned; joined is scratch. Both are the request's, so
// that a walk reuses their room from entry to entry.
const std::string& hrefPath(const MethodCall& call, const std::string& path, bool dir,
                            std::string& joined, std::string& href) {
  joined.assign(call.config.prefix).append(path);
  href.clear();
  path::AppendClean(href, joined);
  if (dir && href.back() != '/') href.push_back('/');
  return href;
}

// Whether a walk's name is an element that cleaning keeps as it is.
bool plainElement(std::string_view name) {
  return !name.empty() && name != "." && name != "..";
}

// The escaped hrefs of one folder's children share the escaped href of the
// folder: cleaning "F/name" for a plain name is cleaning F, then the name,
// and escaping goes byte by byte. So a listing cleans and escapes its
// folder once and each child's own name alone.
class ChildHrefs {
 public:
  // The escaped href for path into out; false when path does not end in a
  // plain name, for the caller to make it whole.
  bool Make(const MethodCall& call, std::string_view path, bool dir, std::string& out) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view name = path.substr(slash + 1);
    if (!plainElement(name)) return false;
    const std::string_view folder = path.substr(0, slash + 1);
    if (!known_ || folder != folder_) remember(call, folder);
    out.assign(base_);
    AppendHrefText(out, name);
    if (dir) out.push_back('/');
    return true;
  }

 private:
  void remember(const MethodCall& call, std::string_view folder) {
    folder_.assign(folder);
    std::string joined(call.config.prefix);
    joined.append(folder);
    std::string cleaned;
    path::AppendClean(cleaned, joined);
    base_.clear();
    if (cleaned != ".") {
      AppendHrefText(base_, cleaned);
      if (cleaned != "/") base_.push_back('/');
    }
    known_ = true;
  }

  bool known_ = false;
  std::string folder_;  // the path up to its last "/", as given
  std::string base_;    // what the escaped href has before the name
};

std::vector<Propstat> groupsFor(const ResourceRef& res, const PropfindRequest& req,
                                platform::Error* err) {
  switch (req.kind) {
    case PropfindRequest::Kind::PropName: {
      Propstat g{200, {}, {}};
      for (xmlx::Name& n : Propnames(res, err)) g.props.push_back({std::move(n), ""});
      return {std::move(g)};
    }
    case PropfindRequest::Kind::AllProp: {
      std::vector<xmlx::Name> names = Propnames(res, err);
      if (*err) return {};
      for (const xmlx::Name& inc : req.names)
        if (std::find(names.begin(), names.end(), inc) == names.end()) names.push_back(inc);
      return Props(res, names, err);
    }
    case PropfindRequest::Kind::Prop:
      break;
  }
  return Props(res, req.names, err);
}

// A client sends the same few bodies over and over, and reading one sets
// up an XML parser that costs more than the rest of a Depth 0 answer.
// The result depends on the bytes alone, so this thread's last accepted
// small bodies are remembered with what they asked.
constexpr std::size_t kRememberedBodies = 4;
constexpr std::size_t kMaxRememberedBody = 1024;

struct RememberedBody {
  std::string body;
  PropfindRequest req;
};

platform::Error parseRemembered(std::string_view body, PropfindRequest* req) {
  thread_local std::array<RememberedBody, kRememberedBodies> seen;
  thread_local std::size_t next = 0;
  for (const RememberedBody& r : seen) {
    if (!r.body.empty() && r.body == body) {
      *req = r.req;
      return {};
    }
  }
  platform::Error err = ParsePropfind(body, req);
  if (!err && !body.empty() && body.size() <= kMaxRememberedBody) {
    seen[next] = RememberedBody{std::string(body), *req};
    next = (next + 1) % kRememberedBodies;
  }
  return err;
}

}  // namespace

Outcome HandlePropfind(MethodCall& call) {
  platform::Error err;
  tolmfs::EntryInfoPtr info = call.fs().Stat(call.ctx, call.path, &err);
  if (err) return {platform::Is(err, tolmfs::NotFound) ? 404 : 405, err};

  Depth depth;
  if (!parseDepth(call.r.header, &depth))
    return {400, platform::Error::New(std::string(text::kInvalidDepth))};

  platform::PooledText body;
  bool tooLarge = false;
  if ((err = ReadBody(call.r, kMaxXMLBody, &*body, &tooLarge))) return {400, err};
  if (tooLarge) return {413, platform::Error::New(std::string(text::kBodyTooLarge))};
  PropfindRequest req;
  if ((err = parseRemembered(*body, &req))) return {400, err};

  MultiStatusWriter ms(call.w);
  // The common listing is written straight away, without the lists, in a
  // buffer of the request's own (writing may let other requests run).
  const bool plainAllProp = req.kind == PropfindRequest::Kind::AllProp && req.names.empty();
  platform::PooledText markupText;
  std::string& markup = *markupText;
  // An entry's properties take about a kilobyte: room for them at once
  // rather than growing by doubling for the first.
  if (plainAllProp) markup.reserve(2048);
  std::string joined, href, escapedHref;
  ChildHrefs childHrefs;
  bool first = true;
  platform::Error targetErr;  // why the target itself was left out
  // Below the root, what the caller may not read is left out.
  const bool askEach = call.caller != nullptr && !call.rights.uniform;
  // The members of a collection listed follow it: lock discovery reads
  // their locks together.
  ListingDiscovery discovery;
  call.discovery = &discovery;
  auto visit = [&](const std::string& path, const tolmfs::EntryInfoPtr& entry,
                   const platform::Error& lookupErr) -> platform::Error {
    const bool isTarget = std::exchange(first, false);
    if (askEach && !isTarget && !call.caller->Of(ResourceOf(call.config, path)).read)
      return SkipError();
    platform::Error e = lookupErr;
    if (!e && depth != Depth::Zero && entry->IsDir() && (isTarget || depth == Depth::Infinity))
      discovery.Enter(ResourceOf(call.config, path));
    std::vector<Propstat> groups;
    markup.clear();
    if (!e && plainAllProp)
      AppendAllProp(ResourceRef{call.fs(), call.ctx, path, &call}, markup, &e);
    if (!e && !plainAllProp)
      groups = groupsFor(ResourceRef{call.fs(), call.ctx, path, &call}, req, &e);
    if (e) {
      if (!leftOut(e)) return e;
      if (isTarget) targetErr = e;
      return SkipError();
    }
    if (!isTarget && childHrefs.Make(call, path, entry->IsDir(), escapedHref)) {
      if (plainAllProp) return ms.WriteGroupsEscaped(escapedHref, markup);
      return ms.WriteEscaped(escapedHref, groups);
    }
    const std::string& h = hrefPath(call, path, entry->IsDir(), joined, href);
    if (plainAllProp) return ms.WriteGroups(h, markup);
    return ms.Write(h, groups);
  };
  platform::Error walkErr = Walk(call.fs(), call.ctx, call.path, info, depth, visit);
  call.discovery = nullptr;

  if (!ms.Started()) {
    if (walkErr) return {500, walkErr};
    if (targetErr) return {targetStatus(targetErr), targetErr};
    return {};
  }
  // Once the document has begun its status stands; it is ended properly
  // and the failure goes to the log.
  platform::Error closeErr = ms.Close();
  return {0, walkErr ? walkErr : closeErr};
}

}  // namespace webdav
