#include "mod/tolmfs/requestlog.h"

#include "platform/log/log.h"

namespace tolmfs {

namespace {
constexpr std::string_view kOpen = "WEBDAV [";
constexpr std::string_view kAfterMethod = "]: ";
constexpr std::string_view kOkEnd = " \n";
constexpr std::string_view kError = ", ERROR: ";
constexpr std::string_view kUser = ", USER: ";
constexpr std::string_view kNobody = "-";
constexpr std::string_view kErrorEnd = "\n";
}  // namespace

namespace {

// user: null for a line without the user field, else the name ("" for
// nobody signed in).
void appendLogLine(std::string& line, std::string_view method, std::string_view url,
                   const Error& err, const std::string_view* user = nullptr) {
  // Assembled, never used as a format: the URL and the error are outside
  // input and may hold "%".
  // Control characters are escaped so that each request stays one line.
  // Room for the whole line unless something needs escaping: a URL can be
  // as long as a request line, and growing by doubling would take twice
  // that.
  line.reserve(line.size() + kOpen.size() + method.size() + kAfterMethod.size() + url.size() +
               (user != nullptr ? kUser.size() + user->size() + kNobody.size() : 0) +
               (err.ok() ? kOkEnd.size() : kError.size() + err.Text().size() + kErrorEnd.size()));
  line.append(kOpen);
  logx::AppendEscaped(line, method);
  line.append(kAfterMethod);
  logx::AppendEscaped(line, url);
  if (user != nullptr) {
    line.append(kUser);
    logx::AppendEscaped(line, user->empty() ? kNobody : *user);
  }
  if (err.ok()) {
    line.append(kOkEnd);
    return;
  }
  line.append(kError);
  logx::AppendEscaped(line, err.Text());
  line.append(kErrorEnd);
}

}  // namespace

std::string RequestLogLine(std::string_view method, std::string_view url, const Error& err) {
  std::string line;
  appendLogLine(line, method, url, err);
  return line;
}

std::string RequestLogLineAs(std::string_view method, std::string_view url, const Error& err,
                             std::string_view user) {
  std::string line;
  appendLogLine(line, method, url, err, &user);
  return line;
}

namespace {

void emit(const http::Request& r, const Error& err, const std::string_view* user) {
  // Every request logs a line: built in the thread's own buffer, which a
  // long URL does not leave large.
  thread_local std::string line;
  line.clear();
  appendLogLine(line, r.method, r.URL(), err, user);
  logx::Printf(line);
  if (line.capacity() > 16 * 1024) std::string().swap(line);
}

}  // namespace

void LogRequestAs(const http::Request& r, const Error& err, std::string_view user) {
  emit(r, err, &user);
}

void LogRequest(const http::Request& r, const Error& err) {
  emit(r, err, nullptr);
}

}  // namespace tolmfs
