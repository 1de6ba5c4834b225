#include "mod/webdav/origin.h"

#include <string>
#include <string_view>

namespace webdav {

namespace {

bool fromTrustedProxy(const MethodCall& call) {
  for (const http::IPNet& net : call.compat->trustedProxies)
    if (net.Contains(call.r.remoteAddr)) return true;
  return false;
}

// The value the nearest proxy added: the last of the field's values and
// the last element of that, white space trimmed.
std::string_view lastValue(const http::Header& h, std::string_view name) {
  std::vector<std::string_view> values = h.Values(name);
  if (values.empty()) return {};
  std::string_view v = values.back();
  if (size_t comma = v.rfind(','); comma != std::string_view::npos) v = v.substr(comma + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return out;
}

// host[:port] in lower case, without a port that is scheme's default.
std::string canonicalAuthority(std::string_view hostPort, std::string_view scheme) {
  std::string a = lower(hostPort);
  const std::string_view port = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  if (!port.empty() && a.ends_with(port)) a.resize(a.size() - port.size());
  return a;
}

}  // namespace

bool NamesThisServer(const MethodCall& call, const URLRef& ref) {
  if (call.compat == nullptr) return ref.hostPort == call.r.host;
  if (ref.hostPort.empty()) return true;
  if (call.compat->trustedProxies.empty() || !fromTrustedProxy(call))
    return ref.hostPort == call.r.host;
  std::string_view host = lastValue(call.r.header, "X-Forwarded-Host");
  if (host.empty()) host = call.r.host;
  const std::string proto = lower(lastValue(call.r.header, "X-Forwarded-Proto"));
  if (!proto.empty() && !ref.scheme.empty() && proto != ref.scheme) return false;
  const std::string_view scheme = !proto.empty() ? std::string_view(proto) : ref.scheme;
  return canonicalAuthority(ref.hostPort, scheme) == canonicalAuthority(host, scheme);
}

}  // namespace webdav
