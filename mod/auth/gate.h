// Gate: the layer in front of the WebDAV endpoint that finds who a request
// comes from and what it may do there, over the current configuration.
//
// With users configured, a request's Authorization header (HTTP Basic,
// RFC 7617) is checked against the password file: verified credentials are
// remembered (Remembered) so that their check is paid once, and checks run
// on the offload pool, never on an event loop. Wrong credentials answer 401
// with the challenge, count against the client's address (Failures) and
// write one log line naming address and user; an address past the limit
// answers 429 with Retry-After. A request without credentials is served
// for nobody, and the rights (Policy) decide. Without users, every request
// is served for nobody under the shares' own rights (read-only).
//
// No log line holds an Authorization value or a password.
//
// Thread safety: Serve may run on any number of threads at once, also
// while Apply runs. Apply takes effect for requests that start after it;
// a request keeps the policy it started with to its end (policies that
// were replaced are kept until the gate is destroyed).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "conf/config.h"
#include "mod/auth/failures.h"
#include "mod/auth/policy.h"
#include "mod/auth/remembered.h"
#include "mod/webdav/handler.h"
#include "platform/http/http.h"

namespace auth {

class Gate {
 public:
  // mount is the URL path the share is served under ("/disk/"): the
  // resources the endpoint asks after begin with it; "" for none.
  explicit Gate(const conf::Config& config, std::string_view mount = "",
                Failures::Clock clock = platform::Now);
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Serves requests that start from now on under config. Remembered
  // credentials are forgotten when the users (names or hashes) changed.
  void Apply(const conf::Config& config);

  // Finds who the request comes from and calls serve once with that
  // caller (or with a refusal the endpoint then answers).
  void Serve(http::ResponseWriter& w, http::Request& r, const webdav::CallerHandler& serve);

 private:
  const Policy& current() const;

  const uint64_t id_;
  std::string base_;  // mount without its trailing "/"
  mutable std::mutex mu_;
  std::shared_ptr<const Policy> policy_;
  std::vector<std::shared_ptr<const Policy>> retired_;
  std::atomic<uint64_t> version_{0};
  std::atomic<uint32_t> generation_{1};
  Remembered remembered_;
  Failures failures_;
};

// The address of a client ("ip:port", IPv6 in brackets) without its port,
// IPv4 in IPv6 written as IPv4: "192.0.2.7", "2001:db8::1".
std::string ClientAddress(std::string_view remote);

// A name from a client for a log line: in double quotes' inside, with
// '"', '\' and every byte that is not printable UTF-8 written as \xNN.
void AppendQuotedName(std::string& out, std::string_view name);

}  // namespace auth
