// Reader: a pull-style token stream over one XML document, with namespace
// processing, byte offsets and line-numbered syntax errors.
//
// The whole document is given at construction (callers cap its size) and
// parsed at once into a token list, which Next then hands out in document
// order. A fault is reported at the place where it occurred: the tokens
// before it come out first, then Next fails with the error, so a caller
// that stops reading early (after the root's end tag) never sees faults
// that lie beyond it.
//
// Names carry the namespace URI, never the prefix; namespace declarations
// (xmlns, xmlns:p) are consumed by the reader and do not appear as
// attributes. The XML declaration yields no token; comments, processing
// instructions and the document type declaration yield tokens a caller
// normally skips. Character data is delivered in one token per run between
// markup, with references resolved and line ends normalised.
//
// Safety: the document is read as UTF-8 only; a declared encoding other
// than "utf-8" or "UTF-8" is refused. Entity declarations are refused and
// external entities are never loaded, so no input expands beyond itself.
//
// Thread safety: a Reader is used by one thread at a time; distinct Readers
// are independent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace xmlx {

// An expanded name: space is the namespace URI ("DAV:"), "" for none.
struct Name {
  std::string space;
  std::string local;
  bool operator==(const Name&) const = default;
};

struct Attr {
  Name name;
  std::string value;
};

enum class TokenKind { StartElement, EndElement, CharData, Comment, ProcInst, Directive };

struct Token {
  TokenKind kind = TokenKind::CharData;
  Name name;                // StartElement, EndElement; ProcInst: the target in name.local
  std::vector<Attr> attrs;  // StartElement only, in document order
  // CharData: the text; Comment: the comment's text; ProcInst: the
  // instruction after the target; Directive: the raw declaration text
  // between "<!" and ">".
  std::string data;
  // The token's byte range [offset, endOffset) in the document. For the end
  // of an empty-element tag ("<a/>") the range is empty and lies at the end
  // of the tag, so the content between a start token's endOffset and its
  // end token's offset is always the element's raw content.
  int64_t offset = 0;
  int64_t endOffset = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view document);

  // Stores the next token in *tok and returns true. Returns false at the
  // end of the document (err left empty) or on a fault (err set; every
  // later call fails the same way).
  //  - malformed XML: "XML syntax error on line N: description";
  //  - an unreadable declared encoding: "xml: cannot read encoding \"X\"";
  //  - an entity declaration: "xml: entity declarations are not allowed".
  // A document without any element (empty, white space, a declaration or
  // comments alone) ends without an error; see SawElement.
  bool Next(Token* tok, platform::Error* err);

  // Whether the document holds at least one element start tag (known from
  // construction on, whatever has been read so far).
  bool SawElement() const { return sawElement_; }

  // The raw document bytes in [begin, end), clamped to the document.
  std::string_view Raw(int64_t begin, int64_t end) const;

  // The kind's name as used in "unexpected token %T" messages: "element",
  // "end element", "text", "comment", "processing instruction", "directive".
  static std::string_view KindName(TokenKind kind);

 private:
  std::string doc_;
  std::vector<Token> tokens_;
  size_t next_ = 0;
  platform::Error err_;  // reported once the tokens are exhausted
  bool sawElement_ = false;
  friend class ReaderBuilder;
};

// "expected element type <want> but have <have>"
platform::Error ElementTypeError(std::string_view want, std::string_view have);
// "expected element <want> in name space SPACE but have HAVE", HAVE being
// the found namespace or "no name space".
platform::Error NameSpaceError(std::string_view want, std::string_view space,
                               std::string_view haveSpace);

// Reads up to the first StartElement (skipping comments, processing
// instructions, directives and character data before it) into *root and
// checks its name: local name first, then namespace. Returns true when it
// matches. Returns false with err set for a reader error or a wrong name,
// and false with err empty when the document holds no element at all.
bool ExpectRoot(Reader& reader, std::string_view space, std::string_view local, Token* root,
                platform::Error* err);
// Same, matching the local name in any namespace (or none).
bool ExpectRootLocal(Reader& reader, std::string_view local, Token* root, platform::Error* err);

// Consumes the rest of the element whose StartElement was just read, up to
// and including its matching EndElement. On success, *end (when not null)
// holds that end token. Returns false with err set on a reader error.
bool Skip(Reader& reader, platform::Error* err, Token* end = nullptr);

}  // namespace xmlx
