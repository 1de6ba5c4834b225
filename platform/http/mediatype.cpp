/*
 * Finds the content type for a file extension. On the first lookup of a non-empty extension the
 * process builds one TypeTable from the built-in entries and the host's MIME files, and keeps it
 * for good. TypeByExtension answers from a small per-thread memory when the extension repeats, and
 * otherwise asks the table. Loading collects host entries in a separate map, where the rules
 * between host lines apply, before merging them under the built-in ones.
 */
#include "platform/http/mediatype.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace http {

namespace {

struct BuiltinType {
  const char* ext;
  const char* type;
};

constexpr BuiltinType kBuiltinTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

const std::vector<std::string> kGlobs2Files = {
    "/usr/local/share/mime/globs2",
    "/usr/share/mime/globs2",
};

const std::vector<std::string> kMimeTypesFiles = {
    "/etc/mime.types",
    "/etc/apache2/mime.types",
    "/etc/apache/mime.types",
    "/etc/httpd/conf/mime.types",
};

constexpr std::string_view kUtf8Charset = "; charset=utf-8";

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Walks the parameters after each ";" and compares their names without regard to case. In "text/x;
// a=1; charset=utf-8" semi is 6 at first; " a=1" is 4 long, so the next round starts from 6 + 1 +
// 4 = 11.
bool hasCharset(std::string_view type) {
  size_t semi = type.find(';');
  while (semi != std::string_view::npos) {
    std::string_view param = type.substr(semi + 1);
    const size_t next = param.find(';');
    if (next != std::string_view::npos) param = param.substr(0, next);
    const std::string_view name = trim(param.substr(0, param.find('=')));
    if (lower(name) == "charset") return true;
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return false;
}

// Host types in text/ say nothing about their encoding; files served as
// text are assumed to be UTF-8.
std::string withCharset(std::string_view type) {
  std::string out(type);
  if (out.starts_with("text/") && !hasCharset(out)) out.append(kUtf8Charset);
  return out;
}

// Whether the whole file could be read (a folder cannot).
bool readFile(const std::string& path, std::string* text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buf[16384];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data arrived; it is simply repeated.
      if (errno == EINTR) continue;
      // A folder opens without error and fails only here. Text read so far stays in the buffer, so
      // callers must go by the result.
      ok = false;
      break;
    }
    text->append(buf, size_t(n));
  }
  ::close(fd);
  return ok;
}

template <typename Fn>
void forEachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    // The last line may lack its newline; without this stop, remove_prefix would be given npos +
    // 1, which is 0, and the loop would not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

struct Weighted {
  long weight;
  std::string type;
};

// "weight:type:glob[:flags]"; globs other than "*.ext" (with no further
// pattern characters) name no extension and are skipped.
void parseGlobs2(std::string_view text, std::unordered_map<std::string, Weighted>* out) {
  forEachLine(text, [&](std::string_view line) {
    line = trim(line);
    if (line.empty() || line[0] == '#') return;
    const size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) return;
    const size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return;
    const std::string_view weightText = line.substr(0, c1);
    const std::string_view type = line.substr(c1 + 1, c2 - c1 - 1);
    std::string_view glob = line.substr(c2 + 1);
    // Cuts off the optional flags after the glob; without a further ":" the whole rest is kept.
    glob = glob.substr(0, glob.find(':'));
    // Three characters are the least that leave something after "*.".
    if (type.empty() || glob.size() < 3 || !glob.starts_with("*.")) return;
    // The search starts at 1 to pass over the leading star. "*.tar.gz" gets through and is stored
    // as ".tar.gz", a key Extension does not produce, since it starts at the last dot.
    if (glob.find_first_of("*?[", 1) != std::string_view::npos) return;
    long weight = 0;
    for (char ch : weightText) {
      if (ch < '0' || ch > '9') return;
      weight = weight * 10 + (ch - '0');
      // Tested after each digit, so a long run of digits drops the line before weight can
      // overflow.
      if (weight > 1000000) return;
    }
    std::string ext(glob.substr(1));
    auto it = out->find(ext);
    // Strictly less, so that on equal weights the earlier line stays.
    if (it == out->end() || it->second.weight < weight)
      (*out)[ext] = Weighted{weight, std::string(type)};
  });
}

// "type ext1 ext2 ..." with "#" comments.
void parseMimeTypes(std::string_view text, std::unordered_map<std::string, Weighted>* out) {
  forEachLine(text, [&](std::string_view line) {
    // Done before splitting, so a comment may also follow entries on the same line.
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      const size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // Field 0 is the type, so a line with a type alone adds nothing. try_emplace keeps the first
    // mention, also across files, as they fill the same map; the weight plays no part here.
    for (size_t f = 1; f < fields.size(); ++f)
      out->try_emplace("." + std::string(fields[f]), Weighted{0, std::string(fields[0])});
  });
}

}  // namespace

TypeTable TypeTable::Load(const std::vector<std::string>& globs2Files,
                          const std::vector<std::string>& mimeTypesFiles) {
  std::unordered_map<std::string, Weighted> host;
  bool haveGlobs = false;
  std::string text;
  for (const std::string& file : globs2Files) {
    if (!readFile(file, &text)) continue;
    parseGlobs2(text, &host);
    // Set for a file that could be read, even if it held no usable line; the mime.types files are
    // then left alone.
    haveGlobs = true;
    break;
  }
  if (!haveGlobs)
    for (const std::string& file : mimeTypesFiles)
      if (readFile(file, &text)) parseMimeTypes(text, &host);

  TypeTable table;
  // Built-in entries go in first, because try_emplace below leaves existing keys as they are. That
  // order is what gives them precedence over the host.
  for (const BuiltinType& b : kBuiltinTypes) table.types_.emplace(b.ext, b.type);
  for (auto& [ext, entry] : host) table.types_.try_emplace(ext, withCharset(entry.type));
  return table;
}

std::string_view TypeTable::Lookup(std::string_view ext) const {
  if (ext.empty()) return {};
  auto it = types_.find(ext);
  if (it != types_.end()) return it->second;
  // An extension in lower case already was the lookup above.
  if (std::none_of(ext.begin(), ext.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return {};
  it = types_.find(lower(ext));
  if (it != types_.end()) return it->second;
  return {};
}

std::string_view Extension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    // A dot in a folder name does not count: "/a.d/file" has no extension. A name such as
    // ".profile" is an extension as a whole.
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

std::string_view TypeByExtension(std::string_view ext) {
  // A listing asks for the same extension entry after entry, and the
  // table never changes once loaded: this thread's last answer is asked
  // before the table's hash.
  struct Last {
    // Holds the extension without a terminator; size says how many characters count, and is at
    // most 16.
    std::array<char, 16> ext;
    std::size_t size = 0;
    bool known = false;
    std::string_view type;
  };
  thread_local Last last;
  if (ext.empty()) return {};
  // Comparing sizes first keeps memcmp inside the array. The match is exact, so ".PNG" after
  // ".png" goes to the table again.
  if (last.known && ext.size() == last.size &&
      std::memcmp(ext.data(), last.ext.data(), ext.size()) == 0)
    return last.type;
  static std::once_flag once;
  static const TypeTable* table = nullptr;
  // Threads arriving during the load wait for it to finish. The table is never deleted, which
  // keeps the returned views, and those held in last, valid.
  std::call_once(once,
                 [] { table = new TypeTable(TypeTable::Load(kGlobs2Files, kMimeTypesFiles)); });
  std::string_view type = table->Lookup(ext);
  // A longer extension is not remembered and leaves the previous entry in place. An unknown one is
  // remembered too, with its empty type, so asking again also skips the table.
  if (ext.size() <= last.ext.size()) {
    std::memcpy(last.ext.data(), ext.data(), ext.size());
    last.size = ext.size();
    last.type = type;
    last.known = true;
  }
  return type;
}

}  // namespace http
