// The texts the endpoint itself prints: error texts for the request log and
// the fixed header values. Kept in one place so they can be checked against
// what clients and logs show.
#pragma once

#include <string_view>

namespace webdav::text {

// The constants are views of string literals, so the text lives as long as the program and a view
// can be stored or passed on without a copy. Being inline, each is one object however many sources
// include this header.
inline constexpr std::string_view kUnsupportedMethod = "webdav: unsupported method";
inline constexpr std::string_view kInvalidDepth = "webdav: invalid depth";
inline constexpr std::string_view kInvalidPropfind = "webdav: invalid propfind";
inline constexpr std::string_view kBodyTooLarge = "webdav: request body too large";
// The space at the end is part of the text: this is the front half of a message, and the offending
// token follows it directly. Without the space the two would run together.
inline constexpr std::string_view kUnexpectedToken = "unexpected token ";
// The counterpart with its space in front: the name of what was empty goes before it.
inline constexpr std::string_view kMustNotBeEmpty = " must not be empty";
inline constexpr std::string_view kLocked = "webdav: locked";
inline constexpr std::string_view kInvalidIf = "webdav: invalid If header";
inline constexpr std::string_view kInvalidTimeout = "webdav: invalid timeout";
inline constexpr std::string_view kInvalidLockInfo = "webdav: invalid lock info";
inline constexpr std::string_view kUnsupportedLockInfo = "webdav: unsupported lock info";
inline constexpr std::string_view kInvalidLockToken = "webdav: invalid lock token";
inline constexpr std::string_view kInvalidDestination = "webdav: invalid destination";
inline constexpr std::string_view kDestinationEqualsSource = "webdav: destination equals source";
inline constexpr std::string_view kOverlap = "webdav: source and destination overlap";
inline constexpr std::string_view kReadOnlyShare = "webdav: the share is read-only";
inline constexpr std::string_view kNoWriteRight = "webdav: no right to change this share";
inline constexpr std::string_view kSignInRequired = "webdav: a user and password are needed";
inline constexpr std::string_view kNotLockOwner = "webdav: the lock belongs to another user";
inline constexpr std::string_view kRecursionTooDeep = "webdav: recursion too deep";
inline constexpr std::string_view kInvalidProppatch = "webdav: invalid proppatch";
// This text and the next carry no "webdav: " prefix, unlike the full messages around them, so a
// log search for that prefix does not find them.
inline constexpr std::string_view kShortWrite = "short write";
inline constexpr std::string_view kEOF = "EOF";
inline constexpr std::string_view kPreconditionFailed = "webdav: precondition failed";
inline constexpr std::string_view kPartialPut = "webdav: partial content not accepted";

// The three method lists differ by what stands at the path. MKCOL appears just here, since it
// needs a free name, and PUT is here because it can create a file.
inline constexpr std::string_view kAllowMissing = "OPTIONS, LOCK, PUT, MKCOL";
// Against the file list this one lacks GET, HEAD, POST and PUT: a collection has no body of its
// own to read or replace.
inline constexpr std::string_view kAllowCollection =
    "OPTIONS, LOCK, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND";
inline constexpr std::string_view kAllowFile =
    "OPTIONS, LOCK, GET, HEAD, POST, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND, PUT";
// Class 2 announces locking, so it has to agree with the method lists, which all offer LOCK.
inline constexpr std::string_view kDavClasses = "1, 2";
inline constexpr std::string_view kAuthorVia = "DAV";

// Both XML types name utf-8, so a body sent under them must be encoded that way; only the media
// type differs.
inline constexpr std::string_view kMultiStatusType = "text/xml; charset=utf-8";
inline constexpr std::string_view kLockType = "application/xml; charset=utf-8";

}  // namespace webdav::text
