#include "platform/server/admission.h"

#include <strings.h>

#include <cctype>
#include <limits>
#include <utility>
#include <vector>

#include "platform/http/urlpath.h"
#include "platform/server/conn_text.h"

namespace http::detail {

namespace {

Admission refuse(int status) {
  Admission a;
  a.verdict = Admission::Verdict::kRefuse;
  a.status = status;
  return a;
}

}  // namespace

Admission Admit(RequestHead head, std::size_t buffered) {
  Admission a;
  Request& req = a.request;
  req.method = std::move(head.method);
  req.target = std::move(head.target);
  req.protoMinor = head.version == 10 ? 0 : 1;
  std::optional<Target> target = SplitTarget(req.method, req.target);
  std::optional<std::string> path = target ? PercentDecode(target->rawPath) : std::nullopt;
  req.header = std::move(head.header);
  const std::size_t hosts = req.header.Count("Host");
  // A request must name one host; an HTTP/1.1 one must name it in Host.
  if (!path || hosts > 1 || (req.protoMinor == 1 && hosts == 0)) return refuse(400);
  // Framing the parser lets pass: other transfer codings than one final
  // "chunked" (read as no body, they would let the body pass for the next
  // request), and lengths beyond what a body can have.
  std::vector<std::string_view> codings = req.header.Values("Transfer-Encoding");
  if (int status = CheckTransferCodings(codings)) return refuse(status);
  if (head.contentLength &&
      *head.contentLength > std::uint64_t(std::numeric_limits<int64_t>::max()))
    return refuse(400);
  req.rawPath = std::move(target->rawPath);
  req.path = std::move(*path);
  req.query = std::move(target->query);
  req.hasQuery = target->hasQuery;
  req.host = target->authority.empty() ? std::string(req.header.Get("Host")) : target->authority;
  if (head.contentLength)
    req.contentLength = int64_t(*head.contentLength);
  else
    req.contentLength = head.chunked ? -1 : 0;
  a.bodyToCome = req.contentLength < 0 || std::uint64_t(req.contentLength) > buffered;

  // An HTTP/1.0 client that sends a chunked body cannot be trusted to
  // frame what follows.
  a.keepAlive = req.protoMinor == 1
                    ? !HasToken(req.header.Values("Connection"), "close")
                    : HasToken(req.header.Values("Connection"), "keep-alive") && codings.empty();
  if (req.header.Has("Expect")) {
    std::string_view expect = req.header.Get("Expect");
    if (req.header.Values("Expect").size() != 1 || expect.size() != 12 ||
        strncasecmp(expect.data(), "100-continue", 12) != 0) {
      // An expectation this server cannot meet: the handler is not called.
      a.verdict = Admission::Verdict::kExpectationFailed;
      return a;
    }
    // An HTTP/1.0 client does not know interim answers.
    a.expectContinue = req.protoMinor == 1 && req.contentLength != 0;
  }
  return a;
}

int BadHeadStatus(bool badVersion, std::string_view head) {
  if (!badVersion) return 400;
  std::size_t eol = head.find("\r\n");
  if (eol == std::string_view::npos || eol < 9) return 400;
  std::string_view v = head.substr(eol - 9, 9);
  const bool wellFormed = v[0] == ' ' && v.substr(1, 5) == "HTTP/" &&
                          std::isdigit((unsigned char)v[6]) && v[7] == '.' &&
                          std::isdigit((unsigned char)v[8]);
  return wellFormed ? 505 : 400;
}

}  // namespace http::detail
