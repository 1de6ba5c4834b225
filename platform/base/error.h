// Error: the small error value used across the whole system.
//
// An Error is empty on success; otherwise it carries a text and, optionally,
// an identity (a Kind) and the operating-system error number it came from.
// Callers tell kinds apart by identity, never by text: Is(err, kNotExist)
// holds for the kind itself and for an operating-system error wrapped with an
// operation and a path ("stat /srv/x: no such file or directory").
//
// Only ENOENT means "does not exist". ENOTDIR (a file where the path needs a
// folder) has no kind, so that "nothing there" stays apart from "cannot be
// there" (the WebDAV endpoint answers 404 or 409 to the one, 405 to the
// other). A caller whose contract counts a file in the path as missing, like
// the page trees, gives the kind itself with the FromErrno overload that
// takes one.
//
// Errors are immutable and cheap to copy (success is a null pointer), so they
// may be passed between threads freely.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

// An error identity. Kinds are compared by address; the text is what an
// error of this kind says when it stands alone.
struct Kind {
  const char* text;
};

// The identities the operating-system layer maps error numbers onto.
extern const Kind kNotExist;    // "file does not exist": ENOENT
extern const Kind kExist;       // "file already exists": EEXIST, ENOTEMPTY
extern const Kind kInvalid;     // "invalid argument"
extern const Kind kPermission;  // "permission denied": EACCES, EPERM
// "too many open files": EMFILE, ENFILE. The process (or the system) is
// out of descriptors for a moment; nothing is known about the name.
extern const Kind kNoDescriptors;

class Error {
 public:
  Error() = default;  // success

  // An error of the given kind whose text is the kind's own.
  static Error Of(const Kind& kind);
  // An error with a text of its own and no kind.
  static Error New(std::string text);
  // An error of the given kind with its own text.
  static Error New(std::string text, const Kind& kind);
  // The operating system's failure of `op` on `path`: "op path: reason",
  // with the reason from Reason(errnum). Its kind follows the number.
  static Error FromErrno(std::string_view op, std::string_view path, int errnum);
  // The same text and number, with the given kind whatever the number maps
  // onto.
  static Error FromErrno(std::string_view op, std::string_view path, int errnum, const Kind& kind);
  // Same for operations on two paths: "op old new: reason".
  static Error FromErrno2(std::string_view op, std::string_view oldPath, std::string_view newPath,
                          int errnum);

  // The C library's message for errnum with its first letter lower-cased
  // ("no such file or directory"); "errno N" for a number without a message.
  static std::string Reason(int errnum);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true on failure

  // The error's text; empty on success.
  const std::string& Text() const;
  // The operating-system error number, or 0 when it did not come from one.
  int Errno() const { return rep_ ? rep_->errnum : 0; }
  // Whether this error names an operation and a path (an operating-system
  // failure made by FromErrno or FromErrno2).
  bool IsPathError() const { return rep_ && rep_->pathError; }
  const Kind* kind() const { return rep_ ? rep_->kind : nullptr; }

 private:
  struct Rep {
    std::string text;
    const Kind* kind = nullptr;
    int errnum = 0;
    bool pathError = false;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  static Error makePathError(std::string_view op, std::string_view path, int errnum,
                             const Kind* kind);
  std::shared_ptr<const Rep> rep_;
};

// Whether err is of the given kind (directly or as a wrapped OS error).
inline bool Is(const Error& err, const Kind& kind) {
  return err.kind() == &kind;
}

// The kind an error number maps onto, or nullptr.
const Kind* KindOfErrno(int errnum);

}  // namespace platform
