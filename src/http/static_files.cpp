/*
 * Serves the embedded web client over HTTP. FileTree::Open indexes the files by name and requires
 * index.html; SpaHandler cleans the path, looks the name up, chooses Cache-Control and passes the
 * file to ServeFile. ServeFile answers conditional requests with 304, a single byte range with
 * 206, and otherwise the whole file as a view of the embedded data. Unknown names get index.html
 * so client-side routes load, and an explicit index.html redirects to its directory.
 */
#include "http/static_files.h"
#include "core/timefmt.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <vector>

namespace orvik::http {
namespace {

constexpr std::string_view kNoCache = "no-cache, must-revalidate";
// One year (31536000 seconds), for hashed bundles and media whose names change with their bytes.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kOneDay = "public, max-age=86400";

bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string_view BaseName(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// "-[A-Z0-9]{8,}\.(?:js|css)$"
bool IsHashedBundle(std::string_view base) {
  std::string_view stem;
  if (EndsWith(base, ".js")) {
    stem = base.substr(0, base.size() - 3);
  } else if (EndsWith(base, ".css")) {
    stem = base.substr(0, base.size() - 4);
  } else {
    return false;
  }
  size_t run = 0;
  while (run < stem.size()) {
    char c = stem[stem.size() - 1 - run];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) break;
    ++run;
  }
  return run >= 8 && run < stem.size() && stem[stem.size() - 1 - run] == '-';
}

// Starts at Thursday because 1970-01-01, day 0, was a Thursday; FormatHttpDate indexes it by days
// since then modulo 7.
constexpr std::string_view kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Counts days from 0000-03-01 so each leap day ends its year; era counts 400-year cycles of 146097
// days, doe is the day in the cycle, yoe the year in it, doy the day of a March-based year, mp the
// month from March. Example: z = 0 gives era 4, doe 135080, yoe 369, doy 306, mp 10, so 1 January
// 1970.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// Accepts only the fixed 29-character GMT layout, without checking the weekday letters; returns
// Unix seconds, or nullopt so callers ignore the header.
std::optional<int64_t> ParseHttpDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  auto num = [&](size_t pos, size_t n, int& out) {
    auto [p, ec] = std::from_chars(text.data() + pos, text.data() + pos + n, out);
    return ec == std::errc() && p == text.data() + pos + n;
  };
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
  if (!num(5, 2, day) || !num(12, 4, year) || !num(17, 2, hh) || !num(20, 2, mm) ||
      !num(23, 2, ss) || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' ||
      text[22] != ':') {
    return std::nullopt;
  }
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i) {
    if (text.substr(8, 3) == kMonths[i]) month = i + 1;
  }
  // Seconds up to 60 allow a leap second.
  if (month == 0 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  return DaysFromCivil(year, month, static_cast<unsigned>(day)) * 86400 + hh * 3600 + mm * 60 + ss;
}

// If-None-Match: a list of entity tags or "*"; compared weakly.
bool EtagListMatches(std::string_view list, std::string_view etag) {
  auto strip_weak = [](std::string_view t) {
    if (t.starts_with("W/")) t.remove_prefix(2);
    return t;
  };
  std::string_view mine = strip_weak(etag);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == "*" || strip_weak(item) == mine) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// Parses "bytes=a-b,c-d"; nullopt for a malformed header. Ranges that do not
// overlap the content are dropped.
std::optional<std::vector<ByteRange>> ParseRange(std::string_view header, int64_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  header.remove_prefix(6);
  std::vector<ByteRange> ranges;
  bool any_overlap_candidate = false;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view spec = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
    while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
    if (spec.empty()) continue;
    size_t dash = spec.find('-');
    // A spec without '-', a non-number, a negative, or an end before its start makes the whole
    // header malformed.
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = spec.substr(0, dash);
    std::string_view b = spec.substr(dash + 1);
    auto number = [](std::string_view s, int64_t& out) {
      if (s.empty()) return false;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      return ec == std::errc() && p == s.data() + s.size() && out >= 0;
    };
    ByteRange r;
    if (a.empty()) {
      int64_t n = 0;
      if (!number(b, n)) return std::nullopt;
      if (n == 0) continue;
      // A suffix longer than the file asks for the whole file.
      if (n > size) n = size;
      r.start = size - n;
      r.length = n;
    } else {
      int64_t start = 0;
      if (!number(a, start)) return std::nullopt;
      any_overlap_candidate = true;
      if (start >= size) continue;  // does not overlap
      int64_t end = size - 1;
      if (!b.empty()) {
        if (!number(b, end) || end < start) return std::nullopt;
        if (end >= size) end = size - 1;
      }
      r.start = start;
      r.length = end - start + 1;
    }
    if (r.length > 0) ranges.push_back(r);
  }
  (void)any_overlap_candidate;
  return ranges;
}

}  // namespace

std::string FormatHttpDate(int64_t unix_seconds) {
  // Floor division puts negative times on the previous day: -1 gives days -1 and secs 86399, so
  // Wed, 31 Dec 1969 23:59:59 GMT.
  int64_t days = unix_seconds >= 0 ? unix_seconds / 86400 : (unix_seconds - 86399) / 86400;
  int64_t secs = unix_seconds - days * 86400;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT",
                std::string(kDays[((days % 7) + 7) % 7]).c_str(), d,
                std::string(kMonths[m - 1]).c_str(), static_cast<long long>(y),
                static_cast<long long>(secs / 3600), static_cast<long long>(secs % 3600 / 60),
                static_cast<long long>(secs % 60));
  return buf;
}

// The tree keeps pointers into `files`, so the storage behind the span must outlive it; for
// repeated names emplace keeps the first.
Result<FileTree> FileTree::Open(std::span<const EmbeddedFile> files) {
  FileTree tree;
  for (const auto& f : files) tree.files_.emplace(std::string(f.name), &f);
  if (!tree.Lookup("index.html")) {
    return Error::New("open static/browser: file does not exist", ErrorKind::kNotFound);
  }
  return tree;
}

const EmbeddedFile* FileTree::Lookup(std::string_view name) const {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : it->second;
}

std::string_view ContentTypeFor(std::string_view name) {
  struct Ext {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Ext kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  };
  std::string_view base = BaseName(name);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // Lower-cased before matching, so "LOGO.PNG" is image/png; a last segment without a dot gets
  // application/octet-stream.
  std::string ext(base.substr(dot));
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& t : kTypes) {
    if (t.ext == ext) return t.type;
  }
  return "application/octet-stream";
}

std::string_view CacheControlFor(std::string_view name) {
  std::string_view base = BaseName(name);
  // Matched on the last segment, so these names need revalidation in any directory.
  if (base == "ngsw-worker.js" || base == "safety-worker.js" || base == "worker-basic.min.js" ||
      base == "ngsw.json" || base == "config.json" || EndsWith(base, ".webmanifest") ||
      EndsWith(base, ".html")) {
    return kNoCache;
  }
  // The "media/" test uses the full name, so only the root's media directory qualifies.
  if (IsHashedBundle(base) || name.starts_with("media/")) return kImmutable;
  return kOneDay;
}

// Example: "/a/./b/../c//d/" gives "/a/c/d/"; ".." at the root is dropped, so "/../x" becomes "/x"
// and names stay inside the tree.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  if (out.empty()) out = "/";
  // Keep a trailing slash (directories), as the client asked for it.
  if (path.size() > 1 && path.back() == '/' && out != "/") out += '/';
  return out;
}

Response ServeFile(const Request& request, const EmbeddedFile& file, Response r) {
  const int64_t size = static_cast<int64_t>(file.data.size());
  // A Content-Type already on `r`, as SpaHandler sets for manifests, is left alone.
  if (!r.headers.Has("Content-Type"))
    r.headers.Set("Content-Type", std::string(ContentTypeFor(file.name)));
  if (!file.etag.empty()) r.headers.Set("ETag", std::string(file.etag));
  if (file.mtime > 0) r.headers.Set("Last-Modified", FormatHttpDate(file.mtime));
  r.headers.Set("Accept-Ranges", "bytes");

  // Conditional GET: If-None-Match wins over If-Modified-Since.
  bool not_modified = false;
  std::string_view inm = request.headers.Get("If-None-Match");
  // Once If-None-Match is present, If-Modified-Since is ignored even when no tag matches.
  if (!inm.empty()) {
    not_modified = !file.etag.empty() && EtagListMatches(inm, file.etag);
  } else if (std::string_view ims = request.headers.Get("If-Modified-Since");
             !ims.empty() && file.mtime > 0) {
    if (auto t = ParseHttpDate(ims)) not_modified = file.mtime <= *t;
  }
  if (not_modified) {
    // The 304 keeps ETag, Last-Modified, Cache-Control and other headers already set, but drops
    // the body and its type.
    r.status = 304;
    r.headers.Del("Content-Type");
    r.headers.Del("Content-Length");
    r.SetBody(std::string());
    return r;
  }

  std::string_view range = request.headers.Get("Range");
  if (!range.empty()) {
    // If-Range: only a matching strong tag or date keeps the range.
    if (std::string_view if_range = request.headers.Get("If-Range"); !if_range.empty()) {
      bool keep = false;
      // A quoted value is compared byte for byte with the tag, so weak tags never keep the range;
      // otherwise it must parse as a date at or after the file's mtime.
      if (if_range.starts_with("\"")) {
        keep = if_range == file.etag;
      } else if (auto t = ParseHttpDate(if_range)) {
        keep = file.mtime > 0 && file.mtime <= *t;
      }
      if (!keep) range = {};
    }
  }
  if (!range.empty()) {
    auto ranges = ParseRange(range, size);
    if (!ranges || ranges->empty()) {
      Response bad = TextResponse(416, "invalid range: failed to overlap\n");
      bad.headers.Set("Content-Range", "bytes */" + std::to_string(size));
      return bad;
    }
    if (ranges->size() == 1) {
      const ByteRange& br = ranges->front();
      r.status = 206;
      // For start 0 length 50 of a 100-byte file this gives "bytes 0-49/100".
      r.headers.Set("Content-Range", "bytes " + std::to_string(br.start) + "-" +
                                         std::to_string(br.start + br.length - 1) + "/" +
                                         std::to_string(size));
      r.SetStaticBody(
          file.data.substr(static_cast<size_t>(br.start), static_cast<size_t>(br.length)));
      return r;
    }
    // Several ranges: the whole file is a valid answer.
  }
  r.status = 200;
  r.SetStaticBody(file.data);
  return r;
}

SpaHandler::SpaHandler(std::shared_ptr<const FileTree> tree,
                       std::shared_ptr<logging::Logger> logger)
    : tree_(std::move(tree)), logger_(std::move(logger)) {}

Response SpaHandler::operator()(const Request& request) const {
  std::string path = CleanPath(request.path);
  // Never null, because FileTree::Open refuses a tree without index.html.
  const EmbeddedFile* index = tree_->Lookup("index.html");
  auto shell = [&] {
    Response r;
    r.headers.Set("Cache-Control", std::string(kNoCache));
    return ServeFile(request, *index, std::move(r));
  };
  if (path == "/") return shell();
  std::string_view name = std::string_view(path).substr(1);
  const EmbeddedFile* file = tree_->Lookup(name);
  if (file == nullptr) {
    // Unknown names (client-side routes, directories) get the application
    // shell.
    logger_->Debug("SPA fallback to index.html", {{"path", request.path}});
    return shell();
  }
  Response r;
  r.headers.Set("Cache-Control", std::string(CacheControlFor(name)));
  if (name.ends_with(".webmanifest")) r.headers.Set("Content-Type", "application/manifest+json");
  if (name == "index.html" || name.ends_with("/index.html")) {
    r.status = 301;
    // Cuts the 10 characters of "index.html": "/index.html" redirects to "/", "/docs/index.html"
    // to "/docs/".
    r.headers.Set("Location", std::string(path.substr(0, path.size() - 10)));
    return r;
  }
  return ServeFile(request, *file, std::move(r));
}

Response MissingStaticFiles(const Request&) {
  return TextResponse(404, "Static files not found. Build the frontend first.\n");
}

}  // namespace orvik::http
