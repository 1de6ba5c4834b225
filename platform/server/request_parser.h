// The request parser: Beast's HTTP/1 parser, with the request line and the
// fields going straight into the request's own strings and header rather
// than into a Beast message first, and the body into a buffer the reader
// gives (as Beast's buffer_body). That saves an allocation and a copy for
// every field of every request.
//
// Limits are Beast's: a field name or value of more than 65,533 bytes
// throws std::length_error, as Beast's field container does, wherever it
// comes (header or trailer); trailer fields are checked and dropped.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http/http.h"

namespace http::detail {

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // Where the next body bytes go: set before each read of the body; data
  // advances and size shrinks by what was put there.
  struct BodyBuffer {
    void* data = nullptr;
    std::size_t size = 0;
  };

  std::string method;  // as sent
  std::string target;  // as sent
  int version = 11;    // 10 or 11
  Header header;
  BodyBuffer body;

  // The bytes the request line and the fields parsed so far hold.
  std::size_t Held() const { return method.capacity() + target.capacity() + header.Held(); }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view data, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  std::size_t store(string_view data, error_code& ec);
};

}  // namespace http::detail
