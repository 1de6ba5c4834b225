/*
 * Builds error values and sorts operating-system numbers into kinds. Each factory fills one
 * constant Rep that all copies of the error share, while success has no Rep at all. The factories
 * for system failures compose their text from the operation, the path or paths and Reason(), and
 * take the kind from KindOfErrno() unless the caller supplies one.
 */
#include "platform/base/error.h"

#include <cerrno>
#include <cstring>

namespace platform {

// Since identity is the address, each kind must have a single definition; a second Kind with the
// same text would not match.
const Kind kNotExist{"file does not exist"};
const Kind kExist{"file already exists"};
const Kind kInvalid{"invalid argument"};
const Kind kPermission{"permission denied"};
const Kind kNoDescriptors{"too many open files"};

namespace {
// Text() returns a reference, so success needs a string that outlives the call.
const std::string kEmpty;
}

Error Error::Of(const Kind& kind) {
  // The text is copied but the kind is kept as a pointer, so a Kind passed here must outlive every
  // copy of the error; define kinds with static lifetime.
  return Error(std::make_shared<const Rep>(Rep{kind.text, &kind, 0, false}));
}

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr, 0, false}));
}

Error Error::New(std::string text, const Kind& kind) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), &kind, 0, false}));
}

Error Error::FromErrno(std::string_view op, std::string_view path, int errnum) {
  return makePathError(op, path, errnum, KindOfErrno(errnum));
}

Error Error::FromErrno(std::string_view op, std::string_view path, int errnum, const Kind& kind) {
  return makePathError(op, path, errnum, &kind);
}

Error Error::makePathError(std::string_view op, std::string_view path, int errnum,
                           const Kind* kind) {
  std::string text;
  // The 32 covers the separators and a typical reason; a longer one merely reallocates.
  text.reserve(op.size() + path.size() + 32);
  text.append(op).append(" ").append(path).append(": ").append(Reason(errnum));
  return Error(std::make_shared<const Rep>(Rep{std::move(text), kind, errnum, true}));
}

// For example, "rename", "/a", "/b" and EEXIST give "rename /a /b: file exists" with kExist.
Error Error::FromErrno2(std::string_view op, std::string_view oldPath, std::string_view newPath,
                        int errnum) {
  std::string text;
  text.append(op).append(" ").append(oldPath).append(" ").append(newPath).append(": ");
  text.append(Reason(errnum));
  return Error(
      std::make_shared<const Rep>(Rep{std::move(text), KindOfErrno(errnum), errnum, true}));
}

std::string Error::Reason(int errnum) {
  // strerrordesc_np gives the message without locale translation and
  // without the "Unknown error N" filler for numbers it does not know.
  const char* msg = strerrordesc_np(errnum);
  // An unknown number such as 9999 becomes "errno 9999".
  if (msg == nullptr) return "errno " + std::to_string(errnum);
  std::string reason(msg);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = char(reason[0] - 'A' + 'a');
  return reason;
}

// The reference stays valid only while some copy of this error holds the Rep.
const std::string& Error::Text() const {
  return rep_ ? rep_->text : kEmpty;
}

const Kind* KindOfErrno(int errnum) {
  // EINVAL is not mapped to kInvalid: it falls to the default, has no kind and can be told only by
  // Errno().
  switch (errnum) {
    case ENOENT:
      return &kNotExist;
    case EEXIST:
    case ENOTEMPTY:
      return &kExist;
    case EACCES:
    case EPERM:
      return &kPermission;
    case EMFILE:
    case ENFILE:
      return &kNoDescriptors;
    default:
      return nullptr;
  }
}

}  // namespace platform
