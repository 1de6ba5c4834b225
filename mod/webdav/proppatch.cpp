// PROPPATCH: no property is ever stored, so the answer says which names
// are protected (live ones) and that nothing else was done. With a Compat
// a set of the modification time (clienttime.h) is the one change made.
#include <optional>
#include <string>
#include <vector>

#include "mod/webdav/body.h"
#include "mod/webdav/clienttime.h"
#include "mod/webdav/method.h"
#include "mod/webdav/multistatus.h"
#include "mod/webdav/precondition.h"
#include "mod/webdav/props.h"
#include "mod/webdav/texts.h"
#include "platform/http/httpdate.h"
#include "platform/xml/reader.h"

namespace webdav {

namespace {

using xmlx::Token;
using xmlx::TokenKind;

constexpr std::string_view kProtectedError =
    "<D:cannot-modify-protected-property xmlns:D=\"DAV:\"/>";

platform::Error invalid() {
  return platform::Error::New(std::string(text::kInvalidProppatch));
}

// A property a set or remove names; for a set, its value as raw markup.
struct Named {
  xmlx::Name name;
  bool set = false;
  std::string value;
};

// Reads the rest of a DAV:prop element: each child names a property; in a
// remove, a name must come without content.
platform::Error readProp(xmlx::Reader& rd, bool remove, std::vector<Named>* names) {
  bool any = false;
  Token tok;
  platform::Error err;
  while (rd.Next(&tok, &err)) {
    if (tok.kind == TokenKind::EndElement) {
      if (!any) return platform::Error::New("prop" + std::string(text::kMustNotBeEmpty));
      return {};
    }
    if (tok.kind != TokenKind::StartElement) continue;
    any = true;
    Token end;
    if (!xmlx::Skip(rd, &err, &end)) return err;
    if (remove && end.offset > tok.endOffset) return invalid();
    names->push_back({tok.name, !remove,
                      remove ? std::string() : std::string(rd.Raw(tok.endOffset, end.offset))});
  }
  return err ? err : invalid();
}

// The properties a set or remove names: the children of its DAV:prop
// children; anything else inside it is passed over.
platform::Error readUpdate(xmlx::Reader& rd, bool remove, std::vector<Named>* names) {
  Token tok;
  platform::Error err;
  while (rd.Next(&tok, &err)) {
    if (tok.kind == TokenKind::EndElement) return {};
    if (tok.kind != TokenKind::StartElement) continue;
    if (tok.name.space == kDAV && tok.name.local == "prop") {
      if ((err = readProp(rd, remove, names))) return err;
    } else if (!xmlx::Skip(rd, &err)) {
      return err;
    }
  }
  return err ? err : invalid();
}

platform::Error parse(std::string_view body, std::vector<Named>* names) {
  if (body.empty()) return platform::Error::New(std::string(text::kEOF));
  xmlx::Reader rd(body);
  Token root;
  platform::Error err;
  if (!xmlx::ExpectRoot(rd, kDAV, "propertyupdate", &root, &err))
    return err ? err : platform::Error::New(std::string(text::kEOF));
  Token tok;
  while (rd.Next(&tok, &err)) {
    if (tok.kind == TokenKind::EndElement) return {};  // the root's own end
    if (tok.kind != TokenKind::StartElement) continue;
    const bool set = tok.name.space == kDAV && tok.name.local == "set";
    const bool remove = tok.name.space == kDAV && tok.name.local == "remove";
    if (!set && !remove) return invalid();
    if ((err = readUpdate(rd, remove, names))) return err;
  }
  return err ? err : invalid();
}

Propstat group(int status, std::vector<xmlx::Name> names, std::string_view errorXML = "") {
  Propstat g{status, {}, std::string(errorXML)};
  for (xmlx::Name& n : names) g.props.push_back({std::move(n), ""});
  return g;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Sets the resource's modification time; the error when it cannot be.
platform::Error setTime(MethodCall& call, platform::Time t) {
  platform::Error err;
  tolmfs::DavFilePtr file = call.fs().OpenFile(call.ctx, call.path, O_RDONLY, 0, &err);
  if (err) return err;
  err = file->SetModTime(t);
  platform::Error closeErr = file->Close();
  return err ? err : closeErr;
}

}  // namespace

Outcome HandleProppatch(MethodCall& call) {
  Hold hold;
  if (Outcome refused = ConfirmTarget(call, false, &hold); refused.status) return refused;
  platform::Error err;
  tolmfs::EntryInfoPtr info = call.fs().Stat(call.ctx, call.path, &err);
  if (err) return {platform::Is(err, tolmfs::NotFound) ? 404 : 405, err};

  std::string body;
  bool tooLarge = false;
  if ((err = ReadBody(call.r, kMaxXMLBody, &body, &tooLarge))) return {400, err};
  if (tooLarge) return {413, platform::Error::New(std::string(text::kBodyTooLarge))};
  std::vector<Named> named;
  if ((err = parse(body, &named))) return {400, err};

  std::vector<Propstat> groups;
  // A set of the modification time with a date is done and answered by
  // itself; the other names are decided as ever.
  std::vector<xmlx::Name> names, times;
  std::optional<platform::Time> time;
  const bool keepTimes = call.compat && call.compat->modificationTimes;
  for (Named& n : named) {
    std::optional<platform::Time> t;
    if (keepTimes && n.set && IsTimeProperty(n.name) &&
        (t = http::ParseHTTPDate(trimmed(n.value)))) {
      time = t;
      times.push_back(std::move(n.name));
    } else {
      names.push_back(std::move(n.name));
    }
  }
  platform::Error timeErr;
  if (time) {
    timeErr = setTime(call, *time);
    groups.push_back(group(timeErr ? 403 : 200, std::move(times)));
  }

  std::vector<xmlx::Name> live, others;
  for (xmlx::Name& n : names) (IsLiveProperty(n) ? live : others).push_back(std::move(n));
  if (!live.empty()) {
    groups.push_back(group(403, std::move(live), kProtectedError));
    if (!others.empty()) groups.push_back(group(424, std::move(others)));
  } else if (!others.empty() || !time) {
    // Whether the property could have been written at all; a collection
    // cannot be opened for writing, and is answered as a file would be.
    if (!(info->IsDir() && call.compat && call.compat->proppatchFolders)) {
      tolmfs::DavFilePtr file = call.fs().OpenFile(call.ctx, call.path, O_RDWR, 0, &err);
      if (err) return {500, err};
      file->Close();
    }
    groups.push_back(group(403, std::move(others)));
  }

  // The answer is written by this method: the locks go first.
  hold.Release();
  MultiStatusWriter ms(call.w);
  if ((err = ms.Write(call.r.path, groups))) return {0, err};
  err = ms.Close();
  return {0, err ? err : timeErr};
}

}  // namespace webdav
