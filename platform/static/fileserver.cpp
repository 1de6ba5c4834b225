/*
 * Turns a request path into a page, a folder's index page, a listing or a redirect. Serve cleans
 * the path, opens and stats it in the tree, and first redirects when the trailing slash does not
 * fit what was found. Pages and index pages go through ServeContent, while ListFolder builds its
 * own answer, with its own If-Modified-Since test. Failures to open or stat the requested name are
 * answered by ReplyError according to their kind.
 */
#include "platform/static/fileserver.h"

#include <algorithm>
#include <vector>

#include "platform/http/errorreply.h"
#include "platform/http/httpdate.h"
#include "platform/http/urlpath.h"
#include "platform/log/log.h"
#include "platform/path/path.h"
#include "platform/static/content.h"

namespace http {

namespace {

using platform::Error;

// Texts of the page server's own replies.
constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kForbidden = "403 Forbidden";
constexpr std::string_view kInternalError = "500 Internal Server Error";
constexpr std::string_view kUnavailable = "503 Service Unavailable";
constexpr std::string_view kNotADirectory = "http: attempting to traverse a non-directory";
constexpr std::string_view kReadDirLog = "http: error reading directory: ";
constexpr std::string_view kReadDirError = "Error reading directory";
constexpr std::string_view kListingType = "text/html; charset=utf-8";
constexpr std::string_view kListingHead =
    "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
constexpr std::string_view kListingTail = "</pre>\n";
constexpr std::string_view kIndexPage = "index.html";

// How a failure to open or stat a name is answered, by its kind.
struct ErrorMapping {
  const platform::Kind* kind;
  int status;
  std::string_view text;
};
const ErrorMapping kErrorReplies[] = {
    {&platform::kNotExist, 404, kNotFound},
    {&platform::kPermission, 403, kForbidden},
    // Says nothing about the name: the server is out of descriptors for now.
    {&platform::kNoDescriptors, 503, kUnavailable},
};

// The first matching kind in the table decides; an error of no listed kind becomes a 500 with a
// fixed text, so its details are not sent to the client.
void ReplyError(ResponseWriter& w, const Error& err) {
  for (const ErrorMapping& e : kErrorReplies) {
    if (!platform::Is(err, *e.kind)) continue;
    if (e.status == 503) w.header().Set("Retry-After", kRetryAfter);
    return http::ErrorReply(w, e.text, e.status);
  }
  http::ErrorReply(w, kInternalError, 500);
}

// The query is carried over, so a redirect to "./" for a request with the query "v=2" goes to
// "./?v=2".
void Redirect(ResponseWriter& w, const Request& r, std::string location) {
  if (!r.query.empty()) location += "?" + r.query;
  w.header().Set("Location", location);
  w.WriteHeader(301);
}

bool IsGetOrHead(const Request& r) {
  return r.method == "GET" || r.method == "HEAD";
}

bool Known(platform::Time t) {
  return t != platform::kNoTime;
}

// The date test comes before Readdir, so an unchanged folder is not read at all. Both times are
// cut to whole seconds, as HTTP dates carry no fractions: a folder changed at 10.7 s still matches
// a header date of 10 s.
void ListFolder(ResponseWriter& w, const Request& r, PageFile& dir, const PageInfo& info) {
  if (IsGetOrHead(r) && Known(info.modTime)) {
    auto since = ParseHTTPDate(r.header.Get("If-Modified-Since"));
    if (since && platform::UnixSeconds(info.modTime) <= platform::UnixSeconds(*since)) {
      w.WriteHeader(304);
      return;
    }
  }
  Error err;
  std::vector<PageInfo> entries = dir.Readdir(&err);
  if (err) {
    logx::Printf(std::string(kReadDirLog) + err.Text());
    // Running out of descriptors is passing, so it gets the 503 with Retry-After instead of the
    // 500 below.
    if (platform::Is(err, platform::kNoDescriptors)) return ReplyError(w, err);
    http::ErrorReply(w, kReadDirError, 500);
    return;
  }
  // Readdir promises no order; sorting keeps the listing the same from one request to the next.
  std::sort(entries.begin(), entries.end(),
            [](const PageInfo& a, const PageInfo& b) { return a.name < b.name; });
  if (Known(info.modTime)) w.header().Set("Last-Modified", FormatHTTPDate(info.modTime));
  w.header().Set("Content-Type", kListingType);
  std::string body(kListingHead);
  for (const PageInfo& e : entries) {
    std::string name = e.isDir ? e.name + "/" : e.name;
    // The name is written twice in different forms: percent-encoded for the link, HTML-escaped for
    // the text shown.
    body += "<a href=\"" + RelativeURLPath(name) + "\">" + HTMLEscape(name) + "</a>\n";
  }
  body += kListingTail;
  w.Write(body);
}

void Serve(ResponseWriter& w, const Request& r, PageTree& tree) {
  std::string p = r.path.starts_with('/') ? r.path : "/" + r.path;
  // "/docs/index.html" is sent to "./", which the client resolves to "/docs/", so an index page is
  // served under its folder's address alone. This is decided before the tree is asked, whether or
  // not the page exists.
  if (p.ends_with("/index.html")) return Redirect(w, r, "./");

  std::string name = path::Clean(p);
  Error err;
  std::unique_ptr<PageFile> f = tree.Open(name, &err);
  if (!f) return ReplyError(w, err);
  PageInfo info = f->Stat(&err);
  if (err) return ReplyError(w, err);

  // Taken from p and not from name, because cleaning drops the trailing slash.
  bool slash = p.ends_with('/');
  // Relative links in a folder's page resolve against the last slash, so "/docs" must become
  // "/docs/" first; the Location sent is "docs/".
  if (info.isDir && !slash) return Redirect(w, r, RelativeURLPath(path::Base(name) + "/"));
  // The opposite case: for a page requested as "/a.css/", "../a.css" leads back to "/a.css". A
  // root that is itself a page has no name to redirect to, hence the 500.
  if (!info.isDir && slash) {
    if (name == "/") return http::ErrorReply(w, kNotADirectory, 500);
    return Redirect(w, r, "../" + RelativeURLPath(path::Base(name)));
  }
  if (!info.isDir) return ServeContent(w, r, name, info.modTime, *f);

  // A folder's index page stands in for its listing.
  std::string indexName = path::Join(name, kIndexPage);
  Error indexErr;
  // An index page that is missing, refused or itself a folder falls through to the listing. f
  // stays open meanwhile, as ListFolder reads from it.
  if (std::unique_ptr<PageFile> index = tree.Open(indexName, &indexErr)) {
    PageInfo indexInfo = index->Stat(&indexErr);
    if (!indexErr && !indexInfo.isDir)
      return ServeContent(w, r, indexName, indexInfo.modTime, *index);
  }
  // Whether an index page is there is not known: no listing in its place.
  if (platform::Is(indexErr, platform::kNoDescriptors)) return ReplyError(w, indexErr);
  ListFolder(w, r, *f, info);
}

}  // namespace

std::string RelativeURLPath(std::string_view name) {
  // A first segment with ":" would read as a URL scheme.
  std::size_t slash = name.find('/');
  // Only a colon before the first slash counts: "a:b" gets "./" in front, "docs/a:b" does not.
  // Without a slash, the whole name is searched.
  bool scheme = name.substr(0, slash).find(':') != std::string_view::npos;
  return (scheme ? "./" : "") + EscapePath(name);
}

// The handler holds a share of the tree, so the tree lives at least as long as the handler does.
Handler FileServer(std::shared_ptr<PageTree> tree) {
  return [tree = std::move(tree)](ResponseWriter& w, Request& r) { Serve(w, r, *tree); };
}

}  // namespace http
