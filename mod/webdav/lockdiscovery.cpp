#include "mod/webdav/lockdiscovery.h"

#include "mod/webdav/hrefescape.h"
#include "mod/webdav/lockroot.h"
#include "platform/xml/escape.h"
#include "platform/xml/reader.h"

namespace webdav {

namespace {

// An owner as it stood in the LOCK request, when it stands on its own
// inside DAV:owner; else its text, escaped, since a prefix declared
// outside it would break the whole document.
void appendOwner(std::string& out, const std::string& owner) {
  xmlx::Reader rd("<D:owner xmlns:D=\"DAV:\">" + owner + "</D:owner>");
  xmlx::Token tok;
  platform::Error err;
  while (rd.Next(&tok, &err)) {
  }
  if (err) return xmlx::AppendEscaped(out, owner);
  out.append(owner);
}

void appendActiveLock(std::string& out, const ActiveLock& a) {
  out.append(
      "<D:activelock xmlns:D=\"DAV:\"><D:locktype><D:write/></D:locktype>"
      "<D:lockscope><D:exclusive/></D:lockscope><D:depth>");
  out.append(a.details.depth == LockDepth::Zero ? "0" : "infinity");
  out.append("</D:depth><D:owner>");
  appendOwner(out, a.details.owner);
  out.append("</D:owner><D:timeout>");
  out.append(a.remaining ? "Second-" + std::to_string(*a.remaining) : "Infinite");
  out.append("</D:timeout><D:locktoken><D:href>");
  xmlx::AppendEscaped(out, a.token);
  out.append("</D:href></D:locktoken><D:lockroot><D:href>");
  AppendHrefText(out, a.details.root);
  out.append("</D:href></D:lockroot></D:activelock>");
}

}  // namespace

void AppendActiveLocks(std::string& out, const std::vector<ActiveLock>& locks) {
  for (const ActiveLock& a : locks) appendActiveLock(out, a);
}

void ListingDiscovery::Enter(std::string folder) {
  folder = LockRootOf(folder);
  while (!open_.empty()) {
    const std::string& outer = open_.back().folder;
    if (outer == "/" ||
        (folder.size() > outer.size() && folder.starts_with(outer) && folder[outer.size()] == '/'))
      break;
    open_.pop_back();
  }
  open_.push_back({std::move(folder), false, {}});
}

std::vector<ActiveLock> ListingDiscovery::Of(LockSystem& ls, const std::string& resource) {
  for (auto level = open_.rbegin(); level != open_.rend(); ++level) {
    if (!level->read) {
      // Only a resource of this folder's listing reads it.
      if (!ListingLocks{level->folder, {}, {}, {}}.Of(resource)) continue;
      level->locks = ls.CoveringListing(level->folder);
      level->read = true;
    }
    if (auto locks = level->locks.Of(resource)) return std::move(*locks);
  }
  return ls.Covering(resource);
}

}  // namespace webdav
