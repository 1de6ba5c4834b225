#include "mod/tolmfs/requestlog.h"

#include "platform/log/log.h"

namespace tolmfs {

namespace {
constexpr std::string_view kOpen = "WEBDAV [";
constexpr std::string_view kAfterMethod = "]: ";
constexpr std::string_view kOkEnd = " \n";
constexpr std::string_view kError = ", ERROR: ";
constexpr std::string_view kErrorEnd = "\n";
}  // namespace

namespace {

void appendLogLine(std::string& line, std::string_view method, std::string_view url,
                   const Error& err) {
  // Assembled, never used as a format: the URL and the error are outside
  // input and may hold "%".
  // Control characters are escaped so that each request stays one line.
  // Room for the whole line unless something needs escaping: a URL can be
  // as long as a request line, and growing by doubling would take twice
  // that.
  line.reserve(line.size() + kOpen.size() + method.size() + kAfterMethod.size() + url.size() +
               (err.ok() ? kOkEnd.size() : kError.size() + err.Text().size() + kErrorEnd.size()));
  line.append(kOpen);
  logx::AppendEscaped(line, method);
  line.append(kAfterMethod);
  logx::AppendEscaped(line, url);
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

void LogRequest(const http::Request& r, const Error& err) {
  // Every request logs a line: built in the thread's own buffer, which a
  // long URL does not leave large.
  thread_local std::string line;
  line.clear();
  appendLogLine(line, r.method, r.URL(), err);
  logx::Printf(line);
  if (line.capacity() > 16 * 1024) std::string().swap(line);
}

}  // namespace tolmfs
