#include "mod/webdav/multistatus.h"

#include "mod/webdav/hrefescape.h"
#include "mod/webdav/status.h"
#include "mod/webdav/texts.h"
#include "platform/xml/escape.h"

namespace webdav {

namespace {
constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\">";
constexpr std::string_view kTail = "</D:multistatus>";
}  // namespace

MultiStatusWriter::MultiStatusWriter(http::ResponseWriter& w) : w_(w) {
  buf_.reserve(kChunk);
}

void MultiStatusWriter::appendSplit(std::string_view s) {
  while (!s.empty()) {
    if (buf_.size() == kChunk) flush();
    std::size_t n = std::min(s.size(), kChunk - buf_.size());
    buf_.append(s.substr(0, n));
    s.remove_prefix(n);
  }
}

void MultiStatusWriter::flush() {
  if (!buf_.empty() && !err_) err_ = w_.Write(buf_);
  buf_.clear();
}

// A property's tag: D:L in "DAV:", L with xmlns="N" in another namespace,
// bare L in none.
void MultiStatusWriter::appendName(const xmlx::Name& name, bool end) {
  // The xml namespace may not be declared as a default one; its prefix is
  // bound in every document.
  static constexpr std::string_view kXMLSpace = "http://www.w3.org/XML/1998/namespace";
  append(end ? "</" : "<");
  if (name.space == kXMLSpace) {
    append("xml:");
    append(name.local);
    append(">");
    return;
  }
  if (name.space == kDAV) append("D:");
  append(name.local);
  if (!end && !name.space.empty() && name.space != kDAV) {
    append(" xmlns=\"");
    append(xmlx::EscapeText(name.space));
    append("\"");
  }
  append(">");
}

void MultiStatusWriter::begin(std::string_view hrefPath) {
  // A buffer of the writer's own: appending may hand a chunk to the HTTP
  // layer, which lets other requests of this thread run meanwhile.
  href_.clear();
  AppendHrefText(href_, hrefPath);
  beginEscaped(href_);
}

void MultiStatusWriter::beginEscaped(std::string_view href) {
  if (!started_) {
    started_ = true;
    w_.header().Set("Content-Type", text::kMultiStatusType);
    w_.WriteHeader(207);
    append(kHead);
  }
  append("<D:response><D:href>");
  append(href);
  append("</D:href>");
}

platform::Error MultiStatusWriter::WriteGroups(std::string_view hrefPath, std::string_view groups) {
  if (err_) return err_;
  begin(hrefPath);
  append(groups);
  append("</D:response>");
  flush();
  return err_;
}

platform::Error MultiStatusWriter::WriteGroupsEscaped(std::string_view href,
                                                      std::string_view groups) {
  if (err_) return err_;
  beginEscaped(href);
  append(groups);
  append("</D:response>");
  flush();
  return err_;
}

platform::Error MultiStatusWriter::Write(std::string_view hrefPath,
                                         const std::vector<Propstat>& groups) {
  if (err_) return err_;
  begin(hrefPath);
  appendGroups(groups);
  return err_;
}

platform::Error MultiStatusWriter::WriteEscaped(std::string_view href,
                                                const std::vector<Propstat>& groups) {
  if (err_) return err_;
  beginEscaped(href);
  appendGroups(groups);
  return err_;
}

void MultiStatusWriter::appendGroups(const std::vector<Propstat>& groups) {
  for (const Propstat& g : groups) {
    append("<D:propstat><D:prop>");
    for (const Property& p : g.props) {
      appendName(p.name, false);
      append(p.innerXML);
      appendName(p.name, true);
    }
    append("</D:prop><D:status>");
    append(StatusLine(g.status));
    append("</D:status>");
    if (!g.errorXML.empty()) {
      append("<D:error>");
      append(g.errorXML);
      append("</D:error>");
    }
    append("</D:propstat>");
  }
  append("</D:response>");
  flush();
}

platform::Error MultiStatusWriter::Close() {
  if (!started_ || closed_) return err_;
  closed_ = true;
  append(kTail);
  flush();
  return err_;
}

}  // namespace webdav
