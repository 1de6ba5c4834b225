#include "platform/server/request_parser.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/server/conn_text.h"

namespace http::detail {

namespace bhttp = boost::beast::http;

namespace {

// The longest field name or value Beast's field container holds (its
// offsets are 16 bits, with room for ": " and the line end).
constexpr std::size_t kFieldLimit = std::numeric_limits<std::uint16_t>::max() - 2;

}  // namespace

void RequestParser::on_request_impl(bhttp::verb, string_view m, string_view t, int v, error_code&) {
  method.assign(m.data(), m.size());
  target.assign(t.data(), t.size());
  version = v;
}

void RequestParser::on_field_impl(bhttp::field, string_view name, string_view value, error_code&) {
  if (name.size() > kFieldLimit) throw std::length_error("field name too large");
  if (value.size() > kFieldLimit) throw std::length_error("field value too large");
  // A trailer reaches no handler: the request was handed over with its
  // header.
  if (is_header_done()) return;
  // Trimmed, as Beast's field container keeps a value.
  header.Add(std::string_view(name.data(), name.size()),
             TrimOws(std::string_view(value.data(), value.size())));
}

std::size_t RequestParser::store(string_view data, error_code& ec) {
  if (body.data == nullptr) {
    ec = bhttp::error::need_buffer;
    return 0;
  }
  const std::size_t n = std::min(body.size, data.size());
  if (n > 0) std::memcpy(body.data, data.data(), n);
  body.data = static_cast<char*>(body.data) + n;
  body.size -= n;
  if (n != data.size()) ec = bhttp::error::need_buffer;
  return n;
}

std::size_t RequestParser::on_body_impl(string_view data, error_code& ec) {
  return store(data, ec);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) {
  return store(data, ec);
}

}  // namespace http::detail
