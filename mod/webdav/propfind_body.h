// The PROPFIND request body: which properties are asked for.
//
// Thread safety: pure function.
#pragma once

#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/xml/reader.h"

namespace webdav {

struct PropfindRequest {
  enum class Kind { AllProp, PropName, Prop };
  Kind kind = Kind::AllProp;
  // Prop: the names asked for; AllProp: the names of "include".
  std::vector<xmlx::Name> names;
};

// Parses the body; an empty body asks for allprop. On a refusal, returns
// the error to log (the answer is 400).
platform::Error ParsePropfind(std::string_view body, PropfindRequest* out);

}  // namespace webdav
