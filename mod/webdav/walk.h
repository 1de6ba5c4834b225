// The PROPFIND walk: visits a resource and, for collections, its
// descendants down to a depth, depth first and in listing order.
//
// It keeps its own stack of open levels (no recursion per level), holding
// only the child names of each open level, so a deep walk runs in a small
// request stack and in memory that does not grow with the whole tree.
// It never descends into a collection that is one of its own ancestors on
// the walk (same device and inode from EntryInfo::Sys()): a folder linked
// into itself is reported once, without children.
//
// Thread safety: one walk per request; the file system must allow
// concurrent calls.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "mod/tolmfs/typedef.h"

namespace webdav {

enum class Depth { Zero, One, Infinity };

// What a visit asks of the walk: go on (empty error), skip the resource
// (SkipError(): a collection's subtree is not walked), or stop with an error.
// err is set when the resource could not be looked up or listed; then info
// may be null.
using Visitor = std::function<platform::Error(
    const std::string& path, const tolmfs::EntryInfoPtr& info, const platform::Error& err)>;

platform::Error SkipError();
bool IsSkip(const platform::Error& err);

// Walks from path (whose information is info). Returns the error a visit
// stopped the walk with, else empty.
platform::Error Walk(tolmfs::FlowRouter& fs, const tolmfs::RequestContext& ctx,
                     const std::string& path, const tolmfs::EntryInfoPtr& info, Depth depth,
                     const Visitor& visit);

}  // namespace webdav
