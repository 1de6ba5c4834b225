// Helpers for the request-body parsers built on Reader.
#include "platform/xml/reader.h"

namespace xmlx {
namespace {

constexpr std::string_view kNoSpace = "no name space";

// Reads up to the first StartElement; false with err empty at the end.
bool firstElement(Reader& reader, Token* root, platform::Error* err) {
  *err = platform::Error();
  // Comments, text and declarations before the root are read and dropped. At the end Next copies
  // the reader's error, which is empty if parsing went well.
  while (reader.Next(root, err)) {
    if (root->kind == TokenKind::StartElement) return true;
  }
  return false;
}

}  // namespace

platform::Error ElementTypeError(std::string_view want, std::string_view have) {
  std::string text = "expected element type <";
  text.append(want).append("> but have <").append(have).append(">");
  return platform::Error::New(std::move(text));
}

platform::Error NameSpaceError(std::string_view want, std::string_view space,
                               std::string_view haveSpace) {
  std::string text = "expected element <";
  text.append(want).append("> in name space ").append(space).append(" but have ");
  text.append(haveSpace.empty() ? kNoSpace : haveSpace);
  return platform::Error::New(std::move(text));
}

// A false return with err empty means the document has no element at all. On a wrong name, root
// still holds the element that was found.
bool ExpectRootLocal(Reader& reader, std::string_view local, Token* root, platform::Error* err) {
  if (!firstElement(reader, root, err)) return false;
  if (root->name.local != local) {
    *err = ElementTypeError(local, root->name.local);
    return false;
  }
  return true;
}

bool ExpectRoot(Reader& reader, std::string_view space, std::string_view local, Token* root,
                platform::Error* err) {
  // The local name is checked first, so an element wrong in both respects is reported by its type.
  if (!ExpectRootLocal(reader, local, root, err)) return false;
  if (root->name.space != space) {
    *err = NameSpaceError(local, space, root->name.space);
    return false;
  }
  return true;
}

// The caller must already have taken the start tag, hence depth 1. After "<a>" in "<a><b/></a>"
// the depth goes 2, 1, 0, as "<b/>" yields both a start and an end token.
bool Skip(Reader& reader, platform::Error* err, Token* end) {
  Token tok;
  *err = platform::Error();
  for (int depth = 1; depth > 0;) {
    if (!reader.Next(&tok, err)) {
      // The reader only ends early on an error; keep a message regardless.
      if (err->ok()) *err = platform::Error::New("xml: unexpected end of document");
      return false;
    }
    if (tok.kind == TokenKind::StartElement) ++depth;
    if (tok.kind == TokenKind::EndElement) --depth;
  }
  // The last token read is the end tag that matches the caller's start.
  if (end) *end = std::move(tok);
  return true;
}

}  // namespace xmlx
