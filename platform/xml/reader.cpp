#include "platform/xml/reader.h"

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <iterator>

namespace xmlx {
namespace {

// Texts this reader prints.
constexpr std::string_view kSyntaxPrefix = "XML syntax error on line ";
constexpr std::string_view kEncodingPrefix = "xml: cannot read encoding \"";
constexpr std::string_view kEntityDecl = "xml: entity declarations are not allowed";
// Expat says "no element found" also when the root is left open.
constexpr std::string_view kUnexpectedEnd = "unexpected end of document";

// Separates namespace URI and local name in the names Expat hands out. The
// byte 0xFF never occurs in UTF-8, so it cannot be part of a URI.
constexpr char kSeparator = '\xFF';

Name splitName(const XML_Char* expanded) {
  std::string_view s(expanded);
  const size_t sep = s.find(kSeparator);
  if (sep == std::string_view::npos) return Name{"", std::string(s)};
  return Name{std::string(s.substr(0, sep)), std::string(s.substr(sep + 1))};
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Collects the tokens of one document from Expat's callbacks.
class ReaderBuilder {
 public:
  ReaderBuilder(Reader* r, XML_Parser p) : r_(r), p_(p) {}

  // Expat's own amplification limits stay at their defaults; with entity
  // declarations refused there is nothing left for them to catch.
  void parse() {
    XML_SetUserData(p_, this);
    XML_SetParamEntityParsing(p_, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetXmlDeclHandler(p_, &onXmlDecl);
    XML_SetElementHandler(p_, &onStart, &onEnd);
    XML_SetCharacterDataHandler(p_, &onChars);
    XML_SetCdataSectionHandler(p_, &onCdataEdge, &onCdataEdge);
    XML_SetCommentHandler(p_, &onComment);
    XML_SetProcessingInstructionHandler(p_, &onProcInst);
    XML_SetDoctypeDeclHandler(p_, &onDoctypeStart, &onDoctypeEnd);
    XML_SetEntityDeclHandler(p_, &onEntityDecl);
    XML_SetSkippedEntityHandler(p_, &onSkippedEntity);

    const std::string& doc = r_->doc_;
    size_t pos = 0;
    XML_Status status = XML_STATUS_OK;
    do {  // in pieces only for documents beyond what one call takes
      const size_t n = std::min(doc.size() - pos, static_cast<size_t>(INT_MAX / 2));
      const bool last = pos + n == doc.size();
      status = XML_Parse(p_, doc.data() + pos, static_cast<int>(n), last);
      pos += n;
      if (last) break;
    } while (status == XML_STATUS_OK);
    if (status == XML_STATUS_OK || r_->err_) return;  // done, or stopped with our own error

    const XML_Error code = XML_GetErrorCode(p_);
    if (code == XML_ERROR_NO_ELEMENTS && !r_->sawElement_) return;  // nothing but prolog
    std::string text(kSyntaxPrefix);
    text += std::to_string(XML_GetCurrentLineNumber(p_));
    text += ": ";
    text +=
        code == XML_ERROR_NO_ELEMENTS ? std::string(kUnexpectedEnd) : lower(XML_ErrorString(code));
    r_->err_ = platform::Error::New(std::move(text));
  }

 private:
  static ReaderBuilder* self(void* ud) { return static_cast<ReaderBuilder*>(ud); }

  int64_t index() const { return XML_GetCurrentByteIndex(p_); }
  int64_t count() const { return XML_GetCurrentByteCount(p_); }

  // Stops parsing with an error of our own; later events are ignored.
  void fail(std::string text) {
    if (r_->err_) return;
    r_->err_ = platform::Error::New(std::move(text));
    XML_StopParser(p_, XML_FALSE);
  }
  bool stopped() const { return static_cast<bool>(r_->err_); }

  Token& push(TokenKind kind) {
    charOpen_ = false;
    Token& t = r_->tokens_.emplace_back();
    t.kind = kind;
    t.offset = index();
    t.endOffset = t.offset + count();
    return t;
  }

  static void XMLCALL onXmlDecl(void* ud, const XML_Char*, const XML_Char* encoding, int) {
    if (!encoding) return;
    std::string_view enc(encoding);
    if (enc == "utf-8" || enc == "UTF-8") return;
    self(ud)->fail(std::string(kEncodingPrefix) + std::string(enc) + "\"");
  }

  static void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* b = self(ud);
    if (b->stopped()) return;
    b->r_->sawElement_ = true;
    Token& t = b->push(TokenKind::StartElement);
    t.name = splitName(name);
    for (const XML_Char** a = atts; a[0]; a += 2) t.attrs.push_back(Attr{splitName(a[0]), a[1]});
  }

  static void XMLCALL onEnd(void* ud, const XML_Char* name) {
    auto* b = self(ud);
    if (b->stopped()) return;
    const int64_t at = b->index();
    const Token* prev = b->r_->tokens_.empty() ? nullptr : &b->r_->tokens_.back();
    // The end of "<a/>" comes from the same event as its start: give it an
    // empty range at the end of the tag.
    const bool emptyTag = prev && prev->kind == TokenKind::StartElement && prev->offset == at;
    const int64_t tagEnd = emptyTag ? prev->endOffset : 0;
    Token& t = b->push(TokenKind::EndElement);
    t.name = splitName(name);
    if (emptyTag) t.offset = t.endOffset = tagEnd;
  }

  // Consecutive pieces of text (Expat splits at line ends and references)
  // make one token.
  void extendChars(std::string_view s) {
    if (!charOpen_) {
      push(TokenKind::CharData);
      charOpen_ = true;
    }
    Token& t = r_->tokens_.back();
    t.data.append(s);
    t.endOffset = index() + count();
  }

  static void XMLCALL onChars(void* ud, const XML_Char* s, int len) {
    auto* b = self(ud);
    if (b->stopped()) return;
    b->extendChars(std::string_view(s, static_cast<size_t>(len)));
  }

  // CDATA markers belong to the text run they delimit.
  static void XMLCALL onCdataEdge(void* ud) {
    auto* b = self(ud);
    if (b->stopped()) return;
    b->extendChars({});
  }

  static void XMLCALL onComment(void* ud, const XML_Char* data) {
    auto* b = self(ud);
    if (b->stopped()) return;
    b->push(TokenKind::Comment).data = data;
  }

  static void XMLCALL onProcInst(void* ud, const XML_Char* target, const XML_Char* data) {
    auto* b = self(ud);
    if (b->stopped()) return;
    Token& t = b->push(TokenKind::ProcInst);
    t.name.local = target;
    t.data = data;
  }

  // The declaration becomes a token only once it is complete.
  static void XMLCALL onDoctypeStart(void* ud, const XML_Char*, const XML_Char*, const XML_Char*,
                                     int) {
    auto* b = self(ud);
    if (b->stopped()) return;
    // Expat reports this once the name and identifiers are read; the
    // declaration itself begins at the first "<!DOCTYPE" after the previous
    // markup, with nothing but white space between.
    const auto& tokens = b->r_->tokens_;
    const size_t from = tokens.empty() ? 0 : static_cast<size_t>(tokens.back().endOffset);
    const size_t begin = b->r_->doc_.find("<!DOCTYPE", from);
    b->doctypeBegin_ = begin == std::string::npos ? b->index() : static_cast<int64_t>(begin);
  }

  static void XMLCALL onDoctypeEnd(void* ud) {
    auto* b = self(ud);
    if (b->stopped()) return;
    Token& t = b->push(TokenKind::Directive);
    t.offset = b->doctypeBegin_;
    const std::string_view raw = b->r_->Raw(t.offset, t.endOffset);
    if (raw.size() >= 3) t.data = std::string(raw.substr(2, raw.size() - 3));
  }

  static void XMLCALL onEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int,
                                   const XML_Char*, const XML_Char*, const XML_Char*,
                                   const XML_Char*) {
    self(ud)->fail(std::string(kEntityDecl));
  }

  // Reached only for references Expat could not check (a document with an
  // external subset it never loads); they are as undefined as any other.
  static void XMLCALL onSkippedEntity(void* ud, const XML_Char*, int) {
    auto* b = self(ud);
    b->fail(std::string(kSyntaxPrefix) + std::to_string(XML_GetCurrentLineNumber(b->p_)) + ": " +
            lower(XML_ErrorString(XML_ERROR_UNDEFINED_ENTITY)));
  }

  Reader* r_;
  XML_Parser p_;
  bool charOpen_ = false;
  int64_t doctypeBegin_ = 0;
};

Reader::Reader(std::string_view document) : doc_(document) {
  XML_Parser p = XML_ParserCreateNS("UTF-8", kSeparator);
  if (!p) {
    err_ = platform::Error::New("xml: out of memory");
    return;
  }
  ReaderBuilder(this, p).parse();
  XML_ParserFree(p);
}

bool Reader::Next(Token* tok, platform::Error* err) {
  if (next_ < tokens_.size()) {
    *tok = std::move(tokens_[next_++]);  // each token is handed out once
    return true;
  }
  if (err) *err = err_;
  return false;
}

std::string_view Reader::Raw(int64_t begin, int64_t end) const {
  const auto size = static_cast<int64_t>(doc_.size());
  begin = std::clamp<int64_t>(begin, 0, size);
  end = std::clamp<int64_t>(end, begin, size);
  return std::string_view(doc_).substr(static_cast<size_t>(begin),
                                       static_cast<size_t>(end - begin));
}

std::string_view Reader::KindName(TokenKind kind) {
  // Indexed by TokenKind.
  static constexpr std::string_view kNames[] = {
      "element", "end element", "text", "comment", "processing instruction", "directive",
  };
  const auto i = static_cast<size_t>(kind);
  return i < std::size(kNames) ? kNames[i] : "token";
}

}  // namespace xmlx
