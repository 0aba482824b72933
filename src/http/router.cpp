/*
 * Holds the server's request plumbing: a header list with case-insensitive names, route lookup,
 * exception recovery around handlers, and response compression. Router::Find picks a route, or a
 * 404/405 status that NoRouteResponse turns into an answer. Compress decides through
 * ChooseEncoding and IsCompressibleType, produces bytes with Deflate, and can share a
 * CompressionCache so that bodies viewing fixed data are compressed once per encoding.
 */
#include "http/router.h"
#include "core/strings.h"

#include <zlib.h>

#include <exception>
#include <string>

namespace orvik::http {
namespace {


// Strips only spaces and tabs, the whitespace allowed around the list items and parameters parsed
// here.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compresses `in` at level 5; gzip framing or zlib ("deflate") framing.
bool Deflate(std::string_view in, bool gzip, std::string& out) {
  z_stream zs{};
  if (deflateInit2(&zs, 5, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return false;
  }
  // deflateBound is the worst-case size, so one deflate call with Z_FINISH has room to end the
  // stream; anything but Z_STREAM_END counts as failure.
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

}  // namespace

// Returns the first matching field, so with duplicates added through Add only the earliest value
// is seen.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFoldAscii(f.name, name)) return f.value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFoldAscii(f.name, name)) return true;
  }
  return false;
}

// Removing and then appending moves the field to the end of the list, even when only its value
// changes.
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.push_back(Field{std::string(name), std::move(value)});
}

void Headers::Add(std::string name, std::string value) {
  fields_.push_back(Field{std::move(name), std::move(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldAscii(f.name, name); });
}

Response TextResponse(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.SetBody(std::move(body));
  return r;
}

void Router::Handle(std::string method, std::string path, Handler handler, bool blocking) {
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler), blocking, false});
}

void Router::HandleUpgrade(std::string path) {
  routes_.push_back(Route{"GET", std::move(path), nullptr, false, true});
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  bool path_known = false;
  // Exact routes first.
  for (const auto& r : routes_) {
    if (r.path != path) continue;
    path_known = true;
    if (r.method.empty() || r.method == method) return Match{&r, 0};
  }
  // A path with exact routes never reaches the catch-all, even when none of them takes this
  // method.
  if (path_known) return Match{nullptr, 405};
  // The API group never falls through to the catch-all.
  if (path == "/api/v1" || path.starts_with("/api/v1/")) return Match{nullptr, 404};
  for (const auto& r : routes_) {
    if (r.path != "/*") continue;
    path_known = true;
    if (r.method.empty() || r.method == method) return Match{&r, 0};
  }
  return Match{nullptr, path_known ? 405 : 404};
}

Response Router::NoRouteResponse(int status) {
  // The 405 answer has no body and no headers.
  if (status == 405) {
    Response r;
    r.status = 405;
    return r;
  }
  return TextResponse(404, "404 page not found\n");
}

Response RunWithRecovery(const Handler& handler, const Request& request, logging::Logger& logger) {
  try {
    return handler(request);
  } catch (const std::exception& e) {
    logger.Error("HTTP handler panic",
                 {{"method", request.method}, {"path", request.path}, {"error", e.what()}});
  } catch (...) {
    logger.Error("HTTP handler panic",
                 {{"method", request.method}, {"path", request.path}, {"error", "unknown"}});
  }
  Response r;
  r.status = 500;
  return r;
}

// gzip is accepted as "gzip" or "*", deflate as "deflate", each unless refused by a zero quality;
// gzip wins whenever accepted, whatever the weights. Example: "deflate, gzip;q=0" gives "deflate",
// "br" gives "".
std::string_view ChooseEncoding(std::string_view accept_encoding) {
  bool gzip = false;
  bool deflate = false;
  while (!accept_encoding.empty()) {
    size_t comma = accept_encoding.find(',');
    std::string_view item = Trim(accept_encoding.substr(0, comma));
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    std::string_view coding = Trim(item.substr(0, item.find(';')));
    // "q=0" refuses the coding.
    bool refused = false;
    if (size_t semi = item.find(';'); semi != std::string_view::npos) {
      std::string_view params = item.substr(semi + 1);
      size_t q = params.find("q=");
      if (q != std::string_view::npos) {
        std::string_view qv = Trim(params.substr(q + 2));
        // A q value made only of '0' and '.' characters, such as "0" or "0.000", counts as a
        // refusal.
        refused = !qv.empty() && qv.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    if (refused) continue;
    if (EqualFoldAscii(coding, "gzip") || coding == "*") gzip = true;
    if (EqualFoldAscii(coding, "deflate")) deflate = true;
  }
  if (gzip) return "gzip";
  if (deflate) return "deflate";
  return "";
}

bool IsCompressibleType(std::string_view content_type) {
  std::string_view base = Trim(content_type.substr(0, content_type.find(';')));
  static constexpr std::string_view kTypes[] = {"text/html",
                                                "text/css",
                                                "text/plain",
                                                "text/javascript",
                                                "application/javascript",
                                                "application/x-javascript",
                                                "application/json",
                                                "application/atom+xml",
                                                "application/rss+xml",
                                                "image/svg+xml"};
  for (auto t : kTypes) {
    if (EqualFoldAscii(base, t)) return true;
  }
  return false;
}

// Keys are the address and length of the body plus the encoding, so only bodies whose bytes never
// move or change, like the embedded files, fit this cache.
const std::string* CompressionCache::Find(const void* data, size_t size, bool gzip) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(Key{data, size, gzip});
  return it == entries_.end() ? nullptr : it->second.get();
}

const std::string* CompressionCache::Store(const void* data, size_t size, bool gzip,
                                           std::string compressed) {
  std::lock_guard lock(mu_);
  auto& slot = entries_[Key{data, size, gzip}];
  // If another thread stored the key first, its string is kept and `compressed` dropped, so all
  // callers share one string owned by the map.
  if (!slot) slot = std::make_unique<const std::string>(std::move(compressed));
  return slot.get();
}

void Compress(const Request& request, Response& response, CompressionCache* cache) {
  if (!IsCompressibleType(response.headers.Get("Content-Type"))) return;
  // Set before the early returns, so a 304 or empty answer of a compressible type still carries
  // Vary.
  response.headers.Set("Vary", "Accept-Encoding");
  if (response.Body().empty() || response.status == 206 || response.status == 204 ||
      response.status == 304 || response.headers.Has("Content-Encoding")) {
    return;
  }
  std::string_view encoding = ChooseEncoding(request.headers.Get("Accept-Encoding"));
  if (encoding.empty()) return;
  const bool gzip = encoding == "gzip";
  const std::string_view body = response.Body();
  if (cache != nullptr && response.HasStaticBody()) {
    const std::string* stored = cache->Find(body.data(), body.size(), gzip);
    if (stored == nullptr) {
      std::string out;
      // On a compression failure the response goes out uncompressed, without Content-Encoding.
      if (!Deflate(body, gzip, out)) return;
      stored = cache->Store(body.data(), body.size(), gzip, std::move(out));
    }
    response.SetStaticBody(*stored);
  } else {
    std::string out;
    if (!Deflate(body, gzip, out)) return;
    response.SetBody(std::move(out));
  }
  response.headers.Set("Content-Encoding", std::string(encoding));
  // The old length no longer describes the compressed body.
  response.headers.Del("Content-Length");
}

}  // namespace orvik::http
