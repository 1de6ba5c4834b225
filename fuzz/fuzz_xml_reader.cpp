// The XML Reader on arbitrary bytes. Tokens come in document order inside
// the document, start and end tags pair up by name, a document that ends
// cleanly has closed every element, and every fault reads as one of the
// documented messages. The first byte picks whether ExpectRoot and Skip
// run over the document as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xml/reader.h"

namespace {

void checkError(const platform::Error& err) {
  std::string_view t = err.Text();
  if (t.starts_with("XML syntax error on line ") || t.starts_with("xml: cannot read encoding \"") ||
      t == "xml: entity declarations are not allowed")
    return;
  std::abort();
}

void tokens(std::string_view doc) {
  xmlx::Reader r(doc);
  xmlx::Token tok;
  platform::Error err;
  std::vector<xmlx::Name> open;
  int64_t last = 0;
  bool sawStart = false;
  while (r.Next(&tok, &err)) {
    if (tok.offset < last || tok.endOffset < tok.offset ||
        tok.endOffset > static_cast<int64_t>(doc.size()))
      std::abort();
    last = tok.offset;
    (void)r.Raw(tok.offset, tok.endOffset);
    switch (tok.kind) {
      case xmlx::TokenKind::StartElement:
        if (tok.name.local.empty()) std::abort();
        sawStart = true;
        open.push_back(tok.name);
        break;
      case xmlx::TokenKind::EndElement:
        if (open.empty() || !(open.back() == tok.name)) std::abort();
        open.pop_back();
        break;
      default:
        break;
    }
    (void)xmlx::Reader::KindName(tok.kind);
  }
  if (err) {
    checkError(err);
    platform::Error again;
    if (r.Next(&tok, &again) || again.Text() != err.Text()) std::abort();
  } else if (!open.empty()) {
    std::abort();
  } else if (sawStart && !r.SawElement()) {
    std::abort();
  }
  (void)r.Raw(-5, static_cast<int64_t>(doc.size()) + 5);
}

void expectRoot(std::string_view doc, bool anySpace) {
  xmlx::Reader r(doc);
  xmlx::Token root;
  platform::Error err;
  bool ok = anySpace ? xmlx::ExpectRootLocal(r, "propfind", &root, &err)
                     : xmlx::ExpectRoot(r, "DAV:", "propfind", &root, &err);
  if (!ok) {
    if (!err && r.SawElement()) std::abort();
    return;
  }
  if (err || root.kind != xmlx::TokenKind::StartElement || root.name.local != "propfind")
    std::abort();
  if (!anySpace && root.name.space != "DAV:") std::abort();
  xmlx::Token end;
  if (xmlx::Skip(r, &err, &end)) {
    if (end.kind != xmlx::TokenKind::EndElement || !(end.name == root.name) ||
        end.offset < root.endOffset)
      std::abort();
  } else if (!err) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  tokens(doc);
  if (data[0] & 1) expectRoot(doc, data[0] & 2);
  return 0;
}
