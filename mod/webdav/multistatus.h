// MultiStatusWriter: streams a 207 multi-status document response by
// response.
//
// Nothing is sent until the first response is ready; then the status 207,
// the content type and the document's head go out with it. Each response is
// encoded through a buffer of kChunk bytes and handed to the HTTP layer as
// soon as it is complete, so memory does not grow with the number of
// responses. If no response is written, Close writes nothing at all.
//
// Thread safety: belongs to the one request whose ResponseWriter it wraps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mod/webdav/props.h"
#include "platform/base/pooledtext.h"
#include "platform/http/http.h"

namespace webdav {

class MultiStatusWriter {
 public:
  static constexpr std::size_t kChunk = 4096;

  explicit MultiStatusWriter(http::ResponseWriter& w);

  // Writes one D:response for the (unescaped) href path with its groups.
  // Returns the first error of the HTTP layer; once one occurred, every
  // later call returns it.
  platform::Error Write(std::string_view hrefPath, const std::vector<Propstat>& groups);
  // The same, with the groups already written as markup.
  platform::Error WriteGroups(std::string_view hrefPath, std::string_view groups);
  // The same two with the href already escaped (AppendHrefText).
  platform::Error WriteEscaped(std::string_view href, const std::vector<Propstat>& groups);
  platform::Error WriteGroupsEscaped(std::string_view href, std::string_view groups);
  // Ends the document, if it was begun.
  platform::Error Close();
  // Whether the status and the document's head have been written.
  bool Started() const { return started_; }

 private:
  void append(std::string_view s) {
    // Most pieces fit: one bounds check, one copy.
    if (buf_.size() + s.size() <= kChunk) {
      buf_.append(s);
      return;
    }
    appendSplit(s);
  }
  void appendSplit(std::string_view s);
  void appendName(const xmlx::Name& name, bool end);
  void begin(std::string_view hrefPath);
  // href: escaped already.
  void beginEscaped(std::string_view href);
  void appendGroups(const std::vector<Propstat>& groups);
  void flush();

  http::ResponseWriter& w_;
  platform::PooledText bufText_;
  std::string& buf_ = *bufText_;
  std::string href_;
  bool started_ = false;
  bool closed_ = false;
  platform::Error err_;
};

}  // namespace webdav
