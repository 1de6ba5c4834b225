/*
 * Maps status codes to their text and builds complete status lines from it. StatusLine relies on
 * StatusText, which scans a small table and falls back to the HTTP library for other codes.
 */
#include "mod/webdav/status.h"

#include <array>
#include <utility>

#include "platform/http/http.h"

namespace webdav {

namespace {

constexpr std::array<std::pair<int, std::string_view>, 17> kTexts{{
    {200, "OK"},
    {201, "Created"},
    {207, "Multi-Status"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {409, "Conflict"},
    {412, "Precondition Failed"},
    {415, "Unsupported Media Type"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {507, "Insufficient Storage"},
}};

}  // namespace

std::string_view StatusText(int status) {
  for (const auto& [code, text] : kTexts)
    if (code == status) return text;
  return http::StatusText(status);
}

std::string StatusLine(int status) {
  std::string line = "HTTP/1.1 " + std::to_string(status);
  // Added even when the code has no text, so such a line ends with a space.
  line.push_back(' ');
  line.append(StatusText(status));
  return line;
}

}  // namespace webdav
