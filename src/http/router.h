// Plain HTTP request/response records, the route table and the middleware
// decisions (recovery, compression) of the HTTP server. No network code
// here: the transport turns wire requests into Request and writes Response.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "logging/logger.h"

namespace orvik::http {

/// Header list keeping the order of insertion; names compare without case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  /// The first value of `name`, "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  /// Replaces every field `name` by one with `value`.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;  ///< "GET", "POST", ...
  std::string target;  ///< as received: path and query
  std::string path;    ///< percent-decoded path, always starting with "/"
  std::string query;   ///< raw query without "?"
  Headers headers;
  std::string body;
  std::string remote_addr;  ///< "ip:port"
};

struct Response {
  int status = 200;
  Headers headers;

  /// The body: owned text, or a view of static data (the embedded files).
  std::string_view Body() const { return use_static_ ? static_body_ : std::string_view(body_); }
  void SetBody(std::string body) {
    body_ = std::move(body);
    use_static_ = false;
  }
  bool HasStaticBody() const { return use_static_; }
  void SetStaticBody(std::string_view body) {
    static_body_ = body;
    use_static_ = true;
  }

 private:
  std::string body_;
  std::string_view static_body_;
  bool use_static_ = false;
};

/// A plain-text answer ("text/plain; charset=utf-8").
Response TextResponse(int status, std::string body);

using Handler = std::function<Response(const Request&)>;

/// The route table. Paths are exact, except "/*", which matches every path no
/// exact route claims (for its method). A path that matches no route for any
/// method answers 404 "404 page not found"; a path with routes for other
/// methods only answers 405. Paths under "/api/v1/" never fall through to
/// "/*".
class Router {
 public:
  struct Route {
    std::string method;  ///< "" = every method
    std::string path;
    Handler handler;
    bool blocking = false;  ///< run off the network threads
    bool upgrade = false;   ///< the WebSocket endpoint: handled by the transport
  };
  struct Match {
    const Route* route = nullptr;  ///< null: answer `status` (404 or 405)
    int status = 0;
  };

  void Handle(std::string method, std::string path, Handler handler, bool blocking = false);
  /// Marks `path` (GET) as the WebSocket endpoint.
  void HandleUpgrade(std::string path);
  Match Find(std::string_view method, std::string_view path) const;
  /// The answer of a Match without a route.
  static Response NoRouteResponse(int status);

 private:
  std::vector<Route> routes_;
};

/// Runs `handler` and turns a thrown exception into 500 (logged at error
/// "HTTP handler panic" with method, path, error): the server stays up.
Response RunWithRecovery(const Handler& handler, const Request& request, logging::Logger& logger);

/// Compressed forms of the embedded (static, never changing) files, kept so
/// that each is compressed once. Safe for concurrent use; entries live as
/// long as the cache.
class CompressionCache {
 public:
  /// The stored form of `data` for the encoding, or nullptr.
  const std::string* Find(const void* data, size_t size, bool gzip) const;
  /// Stores (or keeps the already stored) form and returns the stored one.
  const std::string* Store(const void* data, size_t size, bool gzip, std::string compressed);

 private:
  struct Key {
    const void* data;
    size_t size;
    bool gzip;
    bool operator<(const Key& o) const {
      return std::tie(data, size, gzip) < std::tie(o.data, o.size, o.gzip);
    }
  };
  mutable std::mutex mu_;  // guards entries_
  std::map<Key, std::unique_ptr<const std::string>> entries_;
};

/// Compression of the answer at level 5: gzip when the request accepts it,
/// else deflate when accepted, else none; only for the text-like content
/// types (HTML, CSS, plain text, JavaScript, JSON, Atom, RSS, SVG), never for
/// partial content, empty bodies or an answer that already has a
/// Content-Encoding. Adds "Vary: Accept-Encoding" when the type qualifies.
/// With a cache, static bodies are compressed once.
void Compress(const Request& request, Response& response, CompressionCache* cache = nullptr);

/// The encoding chosen for an Accept-Encoding header: "gzip", "deflate" or "".
std::string_view ChooseEncoding(std::string_view accept_encoding);
/// True for the content types that are compressed (parameters ignored).
bool IsCompressibleType(std::string_view content_type);

}  // namespace orvik::http
