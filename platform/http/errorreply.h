// ErrorReply: the plain-text error answer of the route table and the static
// pages ("404 page not found" and the like).
//
// Thread safety: works on the one response it is given.
#pragma once

#include <string_view>

#include "platform/http/http.h"

namespace http {

// Writes an error answer: status, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", and the text with a newline. A
// Content-Length set earlier is dropped.
void ErrorReply(ResponseWriter& w, std::string_view text, int status);

}  // namespace http
