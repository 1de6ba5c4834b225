#include "mod/webdav/propfind_body.h"

#include <string>

#include "mod/webdav/props.h"
#include "mod/webdav/texts.h"

namespace webdav {

namespace {

using xmlx::Token;
using xmlx::TokenKind;

platform::Error invalid() {
  return platform::Error::New(std::string(text::kInvalidPropfind));
}

bool ignorable(TokenKind k) {
  return k == TokenKind::Comment || k == TokenKind::ProcInst || k == TokenKind::Directive;
}

// Reads the next token; a document that ends inside an element is a fault
// the reader reports, the fallback only guards that promise.
bool next(xmlx::Reader& rd, Token* tok, platform::Error* err) {
  if (rd.Next(tok, err)) return true;
  if (!*err) *err = invalid();
  return false;
}

// The children of "prop" or "include": each one names a property and must
// be empty. Text between the children is ignored.
platform::Error readNames(xmlx::Reader& rd, std::string_view which,
                          std::vector<xmlx::Name>* names) {
  bool any = false;
  Token tok;
  platform::Error err;
  while (next(rd, &tok, &err)) {
    if (tok.kind == TokenKind::EndElement) {
      if (!any)
        return platform::Error::New(std::string(which) + std::string(text::kMustNotBeEmpty));
      return {};
    }
    if (tok.kind != TokenKind::StartElement) continue;
    names->push_back(tok.name);
    any = true;
    Token inner;
    do {
      if (!next(rd, &inner, &err)) return err;
    } while (ignorable(inner.kind));
    if (inner.kind != TokenKind::EndElement)
      return platform::Error::New(std::string(text::kUnexpectedToken) +
                                  std::string(xmlx::Reader::KindName(inner.kind)));
  }
  return err;
}

}  // namespace

platform::Error ParsePropfind(std::string_view body, PropfindRequest* out) {
  *out = PropfindRequest{};
  if (body.empty()) return {};
  xmlx::Reader rd(body);
  Token root;
  platform::Error err;
  if (!xmlx::ExpectRoot(rd, kDAV, "propfind", &root, &err)) return err ? err : invalid();

  bool allprop = false, propname = false, prop = false, include = false;
  std::vector<xmlx::Name> propNames, includeNames;
  Token tok;
  while (next(rd, &tok, &err)) {
    if (tok.kind == TokenKind::EndElement) break;  // the root's own end
    if (tok.kind != TokenKind::StartElement) continue;
    const std::string& local = tok.name.local;
    const bool dav = tok.name.space == kDAV;
    if (dav && local == "prop") {
      prop = true;
      if ((err = readNames(rd, "prop", &propNames))) return err;
    } else if (dav && local == "include") {
      include = true;
      if ((err = readNames(rd, "include", &includeNames))) return err;
    } else {
      allprop |= dav && local == "allprop";
      propname |= dav && local == "propname";
      // Elements that do not count are passed over with their content.
      if (!xmlx::Skip(rd, &err)) return err;
    }
  }
  if (err) return err;

  if (int(allprop) + int(propname) + int(prop) != 1 || (include && !allprop)) return invalid();
  if (propname) {
    out->kind = PropfindRequest::Kind::PropName;
  } else if (prop) {
    out->kind = PropfindRequest::Kind::Prop;
    out->names = std::move(propNames);
  } else {
    out->kind = PropfindRequest::Kind::AllProp;
    out->names = std::move(includeNames);
  }
  return {};
}

}  // namespace webdav
