#include "front.h"

#include <memory>
#include <string>
#include <utility>

#include "platform/base/published.h"
#include "platform/http/mux.h"

namespace startup {

namespace {

std::unique_ptr<const Front> frontOf(const conf::Config& cfg) {
  auto f = std::make_unique<Front>();
  const conf::Compat& c = cfg.compat;
  f->dav.lockDiscovery = c.lockDiscovery;
  f->dav.folderPage = c.folderPage;
  f->dav.proppatchFolders = c.proppatchFolders;
  f->dav.modificationTimes = c.modificationTimes;
  f->dav.quota = c.quota;
  f->dav.trustedProxies = c.trustedProxies;
  f->shareRoot = c.shareRoot;
  return f;
}

// Reloads replace it; a request reads it once as it starts.
platform::Published<Front> front;

}  // namespace

void PublishFront(const conf::Config& cfg) {
  front.Store(frontOf(cfg));
}

const webdav::Compat* DavCompat() {
  const Front* f = front.Load();
  return f != nullptr ? &f->dav : nullptr;
}

http::Handler ShareRootWithoutSlash(std::string_view sharePrefix, http::Handler share) {
  return [prefix = std::string(sharePrefix), share = std::move(share)](http::ResponseWriter& w,
                                                                       http::Request& r) {
    const Front* f = front.Load();
    if (f == nullptr || !f->shareRoot) {
      return http::Redirect(w, r, prefix + (r.query.empty() ? "" : "?" + r.query));
    }
    r.path = prefix;
    share(w, r);
  };
}

http::Handler AnnounceDav(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "OPTIONS") {
      const Front* f = front.Load();
      if (f != nullptr && f->shareRoot) {
        w.header().Set("DAV", "1, 2");
        w.header().Set("MS-Author-Via", "DAV");
      }
    }
    next(w, r);
  };
}

}  // namespace startup
