// Dispatch by exact method name, and the end of every request: the plain
// answer and the request log line.
#include "mod/webdav/handler.h"

#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "mod/tolmfs/fastpaths.h"
#include "mod/webdav/method.h"
#include "mod/webdav/status.h"
#include "mod/webdav/texts.h"
#include "platform/path/path.h"

namespace webdav {

namespace {

using Method = Outcome (*)(MethodCall&);

// Compared byte for byte: a lower-case "get" is no method of ours.
constexpr std::array<std::pair<std::string_view, Method>, 13> kMethods{{
    {"OPTIONS", HandleOptions},
    {"GET", HandleGetHeadPost},
    {"HEAD", HandleGetHeadPost},
    {"POST", HandleGetHeadPost},
    {"DELETE", HandleDelete},
    {"PUT", HandlePut},
    {"MKCOL", HandleMkcol},
    {"COPY", HandleCopy},
    {"MOVE", HandleMove},
    {"LOCK", HandleLock},
    {"UNLOCK", HandleUnlock},
    {"PROPFIND", HandlePropfind},
    {"PROPPATCH", HandleProppatch},
}};

Method findMethod(std::string_view name) {
  for (const auto& [method, fn] : kMethods)
    if (method == name) return fn;
  return nullptr;
}

}  // namespace

bool ChangesSource(std::string_view method) {
  static constexpr std::string_view kChanging[] = {"PUT",       "DELETE", "MKCOL", "MOVE",
                                                   "PROPPATCH", "LOCK",   "UNLOCK"};
  for (std::string_view m : kChanging)
    if (m == method) return true;
  return false;
}

// A path outside the prefix names nothing of ours.
bool StripPrefix(std::string_view prefix, std::string_view path, std::string* out) {
  if (prefix.empty()) {
    *out = std::string(path);
    return true;
  }
  if (!path.starts_with(prefix)) return false;
  std::string_view rest = path.substr(prefix.size());
  if (!rest.empty() && rest[0] != '/' && prefix.back() != '/') return false;
  *out = rest.empty() || rest[0] != '/' ? "/" + std::string(rest) : std::string(rest);
  return true;
}

Outcome Permit(const MethodCall& call, const Rights& rights, bool write, bool destination) {
  if (rights.read && (!write || rights.write)) return {};
  if (rights.signIn) {
    call.caller->Challenge(call.w.header());
    return {401, platform::Error::New(std::string(text::kSignInRequired))};
  }
  if (!rights.read && !destination) return {404, platform::Error::Of(tolmfs::NotFound)};
  return {403, platform::Error::New(
                   std::string(rights.readOnly ? text::kReadOnlyShare : text::kNoWriteRight))};
}

std::string ResourceOf(const Config& config, std::string_view urlPath) {
  if (config.resourceOf) return config.resourceOf(urlPath);
  std::string r = "/";
  r.append(urlPath);
  return path::Clean(r);
}

namespace {

Outcome serve(const Config& config, const Caller* caller, http::ResponseWriter& w,
              http::Request& r) {
  if (caller != nullptr) {
    platform::Error err;
    if (int status = caller->Refusal(&err)) return {status, err};
  }
  Method method = findMethod(r.method);
  if (method == nullptr) return {400, platform::Error::New(std::string(text::kUnsupportedMethod))};
  // Outlives every file the method opens.
  tolmfs::RequestScope scope;
  MethodCall call{config, w, r, {}, {}, tolmfs::RequestContext{&r, &scope}};
  if (config.compat) call.compat = config.compat();
  call.caller = caller;
  if (!StripPrefix(config.prefix, r.path, &call.path))
    return {404, platform::Error::Of(tolmfs::NotFound)};
  call.resource = ResourceOf(config, r.path);
  if (caller != nullptr) {
    call.rights = caller->Of(call.resource);
    if (Outcome refused = Permit(call, call.rights, ChangesSource(r.method), false); refused.status)
      return refused;
  }
  return method(call);
}

void finish(http::ResponseWriter& w, const Outcome& out) {
  if (out.status == 0) {
    // The method answered itself, or leaves the default 200 with no body.
    if (!w.WroteHeader()) w.WriteHeader(200);
    return;
  }
  // Out of descriptors says nothing about the resource, whichever step met
  // it: the server cannot serve the request for a moment.
  int status = out.status;
  if (status >= 400 && platform::Is(out.err, platform::kNoDescriptors)) {
    status = 503;
    w.header().Set("Retry-After", http::kRetryAfter);
  }
  // Headers set earlier by the method stay; no content type is set, so the
  // server labels the text by sniffing it. For HEAD the server counts the
  // body and sends none.
  w.WriteHeader(status);
  if (status != 204) w.Write(StatusText(status));
}

}  // namespace

CallerHandler NewCallerHandler(Config config) {
  auto shared = std::make_shared<const Config>(std::move(config));
  return [shared](http::ResponseWriter& w, http::Request& r, const Caller* caller) {
    Outcome out = serve(*shared, caller, w, r);
    finish(w, out);
    if (shared->logger) shared->logger(r, out.err, caller);
  };
}

http::Handler NewHandler(Config config) {
  return [serve = NewCallerHandler(std::move(config))](http::ResponseWriter& w, http::Request& r) {
    serve(w, r, nullptr);
  };
}

}  // namespace webdav
