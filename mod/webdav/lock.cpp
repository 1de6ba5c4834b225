// LOCK and UNLOCK: taking, refreshing and releasing exclusive write locks,
// and the lock description body of every successful LOCK.
#include <string>

#include "mod/webdav/body.h"
#include "mod/webdav/confirm.h"
#include "mod/webdav/ifheader.h"
#include "mod/webdav/locksystem.h"
#include "mod/webdav/method.h"
#include "mod/webdav/texts.h"
#include "mod/webdav/timeout.h"
#include "platform/xml/escape.h"
#include "platform/xml/reader.h"

namespace webdav {

namespace {

using xmlx::Token;
using xmlx::TokenKind;

platform::Error textError(std::string_view t) {
  return platform::Error::New(std::string(t));
}

// What a lockinfo body asks for.
struct LockInfo {
  bool exclusive = false, shared = false, write = false;
  std::string owner;
};

// Reads the children of lockscope or locktype: which element names occur
// directly inside.
platform::Error readKinds(xmlx::Reader& rd, LockInfo* info, bool scope) {
  Token tok;
  platform::Error err;
  while (rd.Next(&tok, &err)) {
    if (tok.kind == TokenKind::EndElement) return {};
    if (tok.kind != TokenKind::StartElement) continue;
    if (scope) {
      info->exclusive |= tok.name.local == "exclusive";
      info->shared |= tok.name.local == "shared";
    } else {
      info->write |= tok.name.local == "write";
    }
    if (!xmlx::Skip(rd, &err)) return err;
  }
  return err ? err : textError(text::kInvalidLockInfo);
}

// Elements match by local name in any namespace; the owner's content is
// kept as the bytes stood in the request.
platform::Error parseLockInfo(std::string_view body, LockInfo* info) {
  xmlx::Reader rd(body);
  Token root;
  platform::Error err;
  if (!xmlx::ExpectRootLocal(rd, "lockinfo", &root, &err))
    return err ? err : textError(text::kInvalidLockInfo);
  bool sawOwner = false;
  Token tok;
  while (rd.Next(&tok, &err)) {
    if (tok.kind == TokenKind::EndElement) return {};  // the root's own end
    if (tok.kind != TokenKind::StartElement) continue;
    const std::string& local = tok.name.local;
    if (local == "lockscope" || local == "locktype") {
      if ((err = readKinds(rd, info, local == "lockscope"))) return err;
      continue;
    }
    Token end;
    if (!xmlx::Skip(rd, &err, &end)) return err;
    if (local == "owner" && !sawOwner) {
      sawOwner = true;
      info->owner = std::string(rd.Raw(tok.endOffset, end.offset));
    }
  }
  return err ? err : textError(text::kInvalidLockInfo);
}

// Token and root are escaped only when they hold a markup character.
std::string escapeIfMarkup(std::string_view s) {
  if (s.find_first_of("\"&'<>") == std::string_view::npos) return std::string(s);
  return xmlx::EscapeText(s);
}

std::string description(const LockDetails& d, std::string_view token, std::string_view root) {
  std::string b;
  b += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  b += "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>\n";
  b += "\t<D:locktype><D:write/></D:locktype>\n";
  b += "\t<D:lockscope><D:exclusive/></D:lockscope>\n";
  b += "\t<D:depth>";
  b += d.depth == LockDepth::Zero ? "0" : "infinity";
  b += "</D:depth>\n\t<D:owner>";
  b += d.owner;
  b += "</D:owner>\n\t<D:timeout>";
  b += d.duration ? "Second-" + std::to_string(*d.duration) : "Infinite";
  b += "</D:timeout>\n\t<D:locktoken><D:href>";
  b += escapeIfMarkup(token);
  b += "</D:href></D:locktoken>\n\t<D:lockroot><D:href>";
  b += escapeIfMarkup(root);
  b += "</D:href></D:lockroot>\n</D:activelock></D:lockdiscovery></D:prop>";
  return b;
}

Outcome answer(MethodCall& call, int status, const LockDetails& d, std::string_view token,
               std::string_view root) {
  call.w.header().Set("Content-Type", text::kLockType);
  call.w.WriteHeader(status);
  return {0, call.w.Write(description(d, token, root))};
}

Outcome refresh(MethodCall& call, LockDuration duration) {
  std::vector<IfList> lists;
  if (!ParseIf(call.r.header.Get("If"), &lists)) return {400, textError(text::kInvalidIf)};
  // Exactly one list holding exactly one state token; a tag is ignored.
  if (lists.size() != 1 || lists[0].conditions.size() != 1 || lists[0].conditions[0].etag)
    return {400, textError(text::kInvalidLockToken)};
  const std::string& token = lists[0].conditions[0].value;
  if (OthersLock(call, token)) return {423, textError(text::kNotLockOwner)};
  LockDetails d;
  platform::Error err = call.config.lockSystem->Refresh(token, duration, &d);
  if (platform::Is(err, kNoSuchLock)) return {412, err};
  if (platform::Is(err, kLocked)) return {423, err};
  if (err) return LockManagerFailure(err);
  return answer(call, 200, d, token, d.root);
}

bool parseLockDepth(const http::Header& h, LockDepth* depth) {
  std::string_view v = h.Get("Depth");
  if (v.empty() || v == "infinity") {
    *depth = LockDepth::Infinity;
    return true;
  }
  if (v == "0") {
    *depth = LockDepth::Zero;
    return true;
  }
  return false;
}

Outcome create(MethodCall& call, LockDuration duration, LockInfo info) {
  LockDetails d;
  if (!parseLockDepth(call.r.header, &d.depth)) return {400, textError(text::kInvalidDepth)};
  // Stored under its resource, so that every spelling of the path meets it.
  d.root = call.resource;
  d.duration = duration;
  d.owner = std::move(info.owner);
  if (call.caller != nullptr) d.user = call.caller->User();
  LockSystem& locks = *call.config.lockSystem;
  std::string token;
  platform::Error err = locks.Create(d, &token);
  if (platform::Is(err, kLocked)) return {423, err};
  if (platform::Is(err, kOwnerTooLarge)) return {413, err};
  if (platform::Is(err, kTooManyLocks)) return {503, err};
  if (err) return LockManagerFailure(err);

  // A lock on a missing resource makes an empty file there. Never
  // truncating: a lookup that failed for another reason, or a file that
  // appeared since, keeps its content.
  bool created = false;
  platform::Error statErr;
  call.fs().Stat(call.ctx, call.path, &statErr);
  if (statErr) {
    tolmfs::DavFilePtr file = call.fs().OpenFile(call.ctx, call.path, O_RDWR | O_CREAT, 0666, &err);
    // The file is put in place when it is closed; a failure there means
    // no file was made.
    if (!err) err = file->Close();
    if (err) {
      locks.Unlock(token);
      return {500, err};
    }
    created = true;
  }
  call.w.header().Set("Lock-Token", "<" + token + ">");
  return answer(call, created ? 201 : 200, d, token, call.r.path);
}

}  // namespace

Outcome HandleLock(MethodCall& call) {
  LockDuration duration;
  if (!ParseTimeout(call.r.header.Get("Timeout"), &duration))
    return {400, textError(text::kInvalidTimeout)};
  // The server chooses how long it grants, within what was asked.
  duration = GrantedDuration(duration, call.config.lockSystem->Limits());
  std::string body;
  bool tooLarge = false;
  if (platform::Error err = ReadBody(call.r, kMaxXMLBody, &body, &tooLarge)) return {400, err};
  if (tooLarge) return {413, textError(text::kBodyTooLarge)};
  if (body.empty()) return refresh(call, duration);
  LockInfo info;
  if (platform::Error err = parseLockInfo(body, &info)) return {400, err};
  if (!info.exclusive || info.shared || !info.write)
    return {501, textError(text::kUnsupportedLockInfo)};
  return create(call, duration, std::move(info));
}

Outcome HandleUnlock(MethodCall& call) {
  std::string_view v = call.r.header.Get("Lock-Token");
  std::string_view token;
  if (v.size() >= 2 && v.front() == '<' && v.back() == '>') {
    token = v.substr(1, v.size() - 2);
  } else if (call.compat && !v.empty() && v.find_first_of("<>") == std::string_view::npos) {
    // Some clients send the token bare.
    token = v;
  } else {
    return {400, textError(text::kInvalidLockToken)};
  }
  if (OthersLock(call, token)) return {403, textError(text::kNotLockOwner)};
  platform::Error err = call.config.lockSystem->Unlock(token);
  if (platform::Is(err, kNoSuchLock)) return {409, err};
  if (platform::Is(err, kLocked)) return {423, err};
  if (err) return LockManagerFailure(err);
  return {204, {}};
}

}  // namespace webdav
