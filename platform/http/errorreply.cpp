#include "platform/http/errorreply.h"

#include <string>

namespace http {

void ErrorReply(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.header();
  // A length set for the answer that was planned would no longer be true.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

}  // namespace http
