#include "mod/webdav/folderpage.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "mod/tolmfs/fastpaths.h"
#include "mod/webdav/hrefescape.h"
#include "mod/webdav/page/assets.h"
#include "platform/base/cooperate.h"
#include "platform/base/pooledtext.h"
#include "platform/path/path.h"
#include "platform/static/content.h"
#include "platform/xml/escape.h"

namespace webdav {

namespace {

constexpr std::string_view kPagePath = "mod/webdav/page/folder.html";
constexpr std::string_view kAssetPrefix = "mod/webdav/page/";
constexpr std::string_view kAssetQuery = "asset=";
constexpr std::string_view kHTMLType = "text/html; charset=utf-8";
// The page loads nothing but its own style sheet and script, and talks to
// nothing but this server.
constexpr std::string_view kPolicy =
    "default-src 'none'; style-src 'self'; script-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// Entries asked of the folder at a time, and bytes of page sent at a time.
constexpr int kBatch = 256;
constexpr std::size_t kPiece = 64 * 1024;

std::string_view assetData(std::string_view path) {
  for (const page::Asset& a : page::Assets())
    if (a.path == path) return a.data;
  return {};
}

// The page's markup, cut at its {{fields}}, in the order they stand.
struct Template {
  std::vector<std::string_view> text;    // before each field, then the rest
  std::vector<std::string_view> fields;  // "title", "folder", "crumbs", "rows", "count"
};

const Template& pageTemplate() {
  static const Template t = [] {
    Template out;
    std::string_view rest = assetData(kPagePath);
    for (;;) {
      size_t open = rest.find("{{");
      size_t close = open == std::string_view::npos ? open : rest.find("}}", open);
      if (close == std::string_view::npos) break;
      out.text.push_back(rest.substr(0, open));
      out.fields.push_back(rest.substr(open + 2, close - open - 2));
      rest.remove_prefix(close + 2);
    }
    out.text.push_back(rest);
    return out;
  }();
  return t;
}

// An in-memory asset for the static-content responder.
class AssetSource : public http::ContentSource {
 public:
  explicit AssetSource(std::string_view data) : data_(data) {}
  std::size_t Read(std::span<char> buf, platform::Error*) override {
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  int64_t Seek(int64_t offset, int whence, platform::Error* err) override {
    int64_t base = whence == SEEK_CUR   ? int64_t(pos_)
                   : whence == SEEK_END ? int64_t(data_.size())
                                        : 0;
    int64_t at = base + offset;
    if (at < 0) {
      *err = platform::Error::Of(platform::kInvalid);
      return int64_t(pos_);
    }
    pos_ = std::min<std::size_t>(std::size_t(at), data_.size());
    return at;
  }
  bool View(std::string_view* bytes) override {
    *bytes = data_;
    return true;
  }
  int64_t Size(platform::Error*) override { return int64_t(data_.size()); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// The asset's tag: a hash of its bytes, which change only with the program.
std::string assetTag(std::string_view data) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, h, 16);
  return "\"" + std::string(digits, end) + "\"";
}

Outcome serveAsset(MethodCall& call, std::string_view name) {
  // Only the page's own files, never a path.
  std::string_view data;
  if (name.find('/') == std::string_view::npos && name != "folder.html")
    data = assetData(std::string(kAssetPrefix) + std::string(name));
  if (data.empty()) return {404, platform::Error::Of(tolmfs::NotFound)};
  http::Header& h = call.w.header();
  h.Set("ETag", assetTag(data));
  h.Set("Cache-Control", "no-cache");
  h.Set("X-Content-Type-Options", "nosniff");
  AssetSource source(data);
  http::ServeContent(call.w, call.r, name, platform::kNoTime, source);
  return {};
}

// One entry of the listing, as much as the page shows of it.
struct Row {
  std::string name;
  int64_t size = 0;
  int64_t mtime = 0;  // seconds since the epoch; 0: unknown
  bool dir = false;
};

bool before(const Row& a, const Row& b) {
  if (a.dir != b.dir) return a.dir;
  // Letter case aside first, so that "b" stands between "A" and "C".
  const std::size_t n = std::min(a.name.size(), b.name.size());
  for (std::size_t i = 0; i < n; i++) {
    unsigned char x = a.name[i], y = b.name[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return x < y;
  }
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  return a.name < b.name;
}

// The folder's entries. A virtual entry (a root folder listed by the share
// root, named "/test") is looked up for its own time.
platform::Error listRows(MethodCall& call, tolmfs::DavFile& folder, std::vector<Row>* rows) {
  // A local folder lists in batches; other folders answer whole.
  const int batch = tolmfs::FdOf(folder) >= 0 ? kBatch : 0;
  for (;;) {
    platform::Error err;
    std::vector<tolmfs::EntryInfoPtr> entries = folder.Readdir(batch, &err);
    if (err) return err;
    for (const tolmfs::EntryInfoPtr& e : entries) {
      Row row;
      row.name = e->Name();
      tolmfs::EntryInfoPtr info = e;
      if (row.name.starts_with('/')) {
        row.name = path::Base(row.name);
        platform::Error statErr;
        tolmfs::EntryInfoPtr found =
            call.fs().Stat(call.ctx, path::Join(call.path, row.name), &statErr);
        if (!statErr) info = found;
      }
      row.dir = info->IsDir();
      row.size = row.dir ? 0 : info->Size();
      row.mtime = info->ModTime() == platform::kNoTime ? 0 : platform::UnixSeconds(info->ModTime());
      rows->push_back(std::move(row));
    }
    platform::Pace();
    if (batch == 0 || entries.empty()) return {};
  }
}

void appendSize(std::string& out, int64_t size) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (size < 1024) {
    out += std::to_string(size) + " B";
    return;
  }
  double v = double(size);
  int unit = 0;
  while (v >= 1024 && unit < 6) {
    v /= 1024;
    unit++;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, v < 10 ? "%.1f %s" : "%.0f %s", v, kUnits[unit]);
  out += buf;
}

// "<time datetime=\"2024-01-02T03:04:05Z\">2024-01-02 03:04</time>" (UTC;
// the script shows it in the reader's zone).
void appendTime(std::string& out, int64_t seconds) {
  if (seconds == 0) return;
  std::time_t t = std::time_t(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return;
  char iso[40], shown[40];
  std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::strftime(shown, sizeof shown, "%Y-%m-%d %H:%M", &tm);
  out.append("<time datetime=\"").append(iso).append("\">").append(shown).append("</time>");
}

void appendRow(std::string& out, std::string_view folderPath, const Row& row) {
  std::string href = std::string(folderPath) + row.name;
  if (row.dir) href.push_back('/');
  out.append(row.dir ? "<tr class=\"dir\"><td class=\"name\"><a href=\""
                     : "<tr class=\"file\"><td class=\"name\"><a href=\"");
  AppendHrefText(out, href);
  out.append("\">");
  xmlx::AppendEscaped(out, row.name);
  if (row.dir) out.push_back('/');
  out.append("</a></td><td class=\"size\"");
  if (!row.dir) {
    out.append(" title=\"").append(std::to_string(row.size)).append(" bytes\">");
    appendSize(out, row.size);
  } else {
    out.push_back('>');
  }
  out.append("</td><td class=\"time\">");
  appendTime(out, row.mtime);
  out.append("</td></tr>\n");
}

// A link for every folder on the way down, the last one named only.
void appendCrumbs(std::string& out, std::string_view folderPath) {
  std::string at = "/";
  std::string_view rest = folderPath.substr(1);
  bool first = true;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    at.append(segment).push_back('/');
    if (!first) out.append("<span class=\"sep\">/</span>");
    first = false;
    if (rest.empty()) {
      out.append("<span class=\"here\">");
      xmlx::AppendEscaped(out, segment);
      out.append("</span>");
    } else {
      out.append("<a href=\"");
      AppendHrefText(out, at);
      out.append("\">");
      xmlx::AppendEscaped(out, segment);
      out.append("</a>");
    }
  }
}

}  // namespace

Outcome ServeFolderPage(MethodCall& call, tolmfs::DavFile& folder) {
  if (call.r.query.starts_with(kAssetQuery))
    return serveAsset(call, std::string_view(call.r.query).substr(kAssetQuery.size()));

  std::vector<Row> rows;
  if (platform::Error err = listRows(call, folder, &rows))
    return {platform::Is(err, platform::kPermission) ? 403 : 500, err};
  std::sort(rows.begin(), rows.end(), before);

  // The folder as a rooted path with one "/" at its end.
  std::string folderPath = path::Clean(call.HrefPath(call.path));
  if (folderPath.back() != '/') folderPath.push_back('/');
  const std::string parent = path::Clean(folderPath + "..");

  http::Header& h = call.w.header();
  h.Set("Content-Type", kHTMLType);
  h.Set("Content-Security-Policy", kPolicy);
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cache-Control", "no-cache");
  call.w.WriteHeader(200);

  const Template& t = pageTemplate();
  platform::PooledText pieceText;
  std::string& piece = *pieceText;
  platform::Error err;
  auto flush = [&](bool always) {
    if (err || (!always && piece.size() < kPiece)) return;
    err = call.w.Write(piece);
    piece.clear();
  };
  for (std::size_t i = 0; i < t.fields.size(); i++) {
    piece.append(t.text[i]);
    const std::string_view field = t.fields[i];
    if (field == "title") {
      xmlx::AppendEscaped(piece, folderPath);
    } else if (field == "folder") {
      AppendHrefText(piece, folderPath);
    } else if (field == "crumbs") {
      appendCrumbs(piece, folderPath);
    } else if (field == "count") {
      piece.append(std::to_string(rows.size())).append(rows.size() == 1 ? " entry" : " entries");
    } else if (field == "rows") {
      // Up to the share itself: the folder above the share root is no
      // folder of the share.
      if (parent != "/") {
        piece.append("<tr class=\"up\"><td class=\"name\"><a href=\"");
        AppendHrefText(piece, parent + "/");
        piece.append(
            "\">Parent folder</a></td><td class=\"size\"></td><td class=\"time\"></td></tr>\n");
      }
      for (const Row& row : rows) {
        appendRow(piece, folderPath, row);
        flush(false);
        if (err) break;
        platform::Pace();
      }
    }
  }
  piece.append(t.text.back());
  flush(true);
  return {0, err};
}

}  // namespace webdav
