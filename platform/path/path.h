// Lexical cleaning of slash-separated paths; no file-system access.
#pragma once

#include <string>
#include <string_view>

namespace path {

// Runs of "/" become one; "." elements are dropped; ".." removes the element
// before it, and a ".." at the root of an absolute path is dropped; a
// trailing "/" is dropped ("/" stays "/"); the empty path becomes ".".
// A relative path keeps leading ".." elements that have nothing to remove.
std::string Clean(std::string_view p);

// Appends Clean(p) to out, after what out already holds; a caller that
// reserves room first makes the cleaned path without a second copy.
void AppendClean(std::string& out, std::string_view p);

// The first element of Clean(p) with p read as rooted (a "/" put in front
// when missing), as a view into p; "" when that cleans to "/". One pass,
// no copy: for a path with many elements only the first one is wanted.
std::string_view FirstElement(std::string_view p);

// The last element after trailing slashes are removed; "/" for a path made
// only of slashes; "." for the empty path.
std::string Base(std::string_view p);

// Joins the parts with "/" and cleans the result; empty parts are skipped.
std::string Join(std::string_view a, std::string_view b);

}  // namespace path
