/*
 * Tests router lookup, the recovery wrapper around handlers, and the response compression helpers.
 * Find is checked against exact routes, an any-method route, an upgrade-only route and a GET
 * catch-all. Each row asserts either the matched handler, identified by the name it echoes, or a
 * null route with 404 or 405. Compression is checked for Accept-Encoding negotiation, for which
 * content types qualify, and for round-tripping through Inflate. It is also checked for the
 * CompressionCache, which lets a repeated static body reuse one stored compressed copy.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "messaging/test_logger.h"
#include "support/inflate.h"

namespace orvik::http {
namespace {

// Builds a request whose target equals its path, adding the headers in the order given.
Request Req(std::string method, std::string path,
            std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.target = r.path;
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

// A handler whose 200 text body is its own name, so a test can tell which route Find returned by
// calling it.
Handler Named(std::string name) {
  return [name](const Request&) { return TextResponse(200, name); };
}

TEST(RouterTest, ExactRoutesCatchAllNotFoundAndMethodNotAllowed) {
  Router router;
  router.Handle("GET", "/api/v1/health", Named("health"));
  // An empty method registers the route for every method, as the PUT row below expects.
  router.Handle("", "/ProxyHandler", Named("proxy"));
  router.HandleUpgrade("/ws");
  router.Handle("GET", "/*", Named("spa"));
  struct Case {
    std::string method, path;
    std::string route;  // handler name, "upgrade", or ""
    int status;
  };
  // A path registered under other methods gives 405 to the rest, including POST on the
  // upgrade-only /ws. Paths under /api/v1 that match nothing are 404 for any method instead of
  // falling to the catch-all. A non-GET request on other unmatched paths is 405.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/health", "health", 0},
      {"POST", "/api/v1/health", "", 405},
      {"GET", "/api/v1/unknown", "", 404},
      {"POST", "/api/v1/unknown", "", 404},
      {"GET", "/api/v1", "", 404},
      {"GET", "/ws", "upgrade", 0},
      {"POST", "/ws", "", 405},
      {"PUT", "/ProxyHandler", "proxy", 0},
      {"GET", "/devices/3000000001", "spa", 0},
      {"GET", "/", "spa", 0},
      {"DELETE", "/devices", "", 405},
  };
  for (const auto& c : cases) {
    auto m = router.Find(c.method, c.path);
    if (c.route.empty()) {
      EXPECT_EQ(m.route, nullptr) << c.method << " " << c.path;
      EXPECT_EQ(m.status, c.status) << c.method << " " << c.path;
    } else if (c.route == "upgrade") {
      ASSERT_NE(m.route, nullptr);
      EXPECT_TRUE(m.route->upgrade);
    } else {
      ASSERT_NE(m.route, nullptr) << c.method << " " << c.path;
      // Calling the handler with an empty Request is enough, because Named ignores its argument.
      EXPECT_EQ(std::string(m.route->handler(Request()).Body()), c.route);
    }
  }
  auto nf = Router::NoRouteResponse(404);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.Body(), "404 page not found\n");
  EXPECT_EQ(Router::NoRouteResponse(405).status, 405);
}

TEST(RouterTest, AThrowingHandlerBecomes500AndIsLogged) {
  testing::TestLog log;
  Handler bad = [](const Request&) -> Response { throw std::runtime_error("boom"); };
  // The exception's message must reach the log, and the same wrapper passes a normal response
  // through with its status.
  auto r = RunWithRecovery(bad, Req("GET", "/x"), *log.logger);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(log.sink->Contains("boom"));
  auto ok = RunWithRecovery(Named("fine"), Req("GET", "/x"), *log.logger);
  EXPECT_EQ(ok.status, 200);
}

TEST(CompressionTest, EncodingNegotiation) {
  // gzip wins when both codings are offered, and q=0 excludes a coding. br or identity alone
  // yields no coding, matching ignores case, and * is answered with gzip.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gzip, deflate, br", "gzip"},
      {"deflate", "deflate"},
      {"deflate, gzip;q=0", "deflate"},
      {"br", ""},
      {"", ""},
      {"GZIP", "gzip"},
      {"identity", ""},
      {"*", "gzip"},
      {"gzip;q=0, deflate;q=0.0", ""},
  };
  for (const auto& [accept, want] : cases) EXPECT_EQ(ChooseEncoding(accept), want) << accept;
}

TEST(CompressionTest, OnlyTextLikeTypes) {
  // Text, script, JSON and XML-suffixed types qualify, with or without parameters.
  for (auto t :
       {"text/html; charset=utf-8", "text/css", "text/plain", "text/javascript; charset=utf-8",
        "application/javascript", "application/x-javascript", "application/json",
        "application/atom+xml", "application/rss+xml", "image/svg+xml"}) {
    EXPECT_TRUE(IsCompressibleType(t)) << t;
  }
  // The manifest type is excluded even though it ends in +json, as are binary types and an empty
  // type.
  for (auto t :
       {"image/png", "font/ttf", "application/manifest+json", "application/octet-stream", ""}) {
    EXPECT_FALSE(IsCompressibleType(t)) << t;
  }
}

TEST(CompressionTest, CompressesAndRoundTrips) {
  std::string body(5000, 'a');
  // Each row pairs a coding with the flag passed to Inflate for it: true for the gzip row, false
  // for deflate.
  for (auto [accept, gzip] : {std::pair{"gzip", true}, std::pair{"deflate", false}}) {
    Response r = TextResponse(200, body);
    Compress(Req("GET", "/", {{"Accept-Encoding", accept}}), r);
    EXPECT_EQ(r.headers.Get("Content-Encoding"), accept);
    EXPECT_EQ(r.headers.Get("Vary"), "Accept-Encoding");
    // 5000 identical bytes compress well below their size, so the encoded body must be shorter.
    EXPECT_LT(r.Body().size(), body.size());
    EXPECT_EQ(testing::Inflate(r.Body(), gzip), body);
  }
  // Static bodies are compressed once and then served from the cache.
  CompressionCache cache;
  static const std::string kStatic(5000, 's');
  const std::string* first = nullptr;
  for (int i = 0; i < 2; ++i) {
    Response r;
    r.headers.Set("Content-Type", "text/javascript; charset=utf-8");
    r.SetStaticBody(kStatic);
    Compress(Req("GET", "/", {{"Accept-Encoding", "gzip"}}), r, &cache);
    EXPECT_EQ(testing::Inflate(r.Body(), true), kStatic);
    // The lookup uses the static body's pointer, its size and the coding flag. The served body
    // must point into the stored string itself.
    const std::string* stored = cache.Find(kStatic.data(), kStatic.size(), true);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(r.Body().data(), stored->data());
    if (first == nullptr) first = stored;
    // The second pass must find the same stored entry, which shows the body was compressed only
    // once.
    EXPECT_EQ(stored, first);
  }
  // Only a gzip entry was stored, so a deflate lookup for the same body misses.
  EXPECT_EQ(cache.Find(kStatic.data(), kStatic.size(), false), nullptr);
  // Not accepted, a binary type, or partial content: untouched.
  Response plain = TextResponse(200, body);
  Compress(Req("GET", "/"), plain);
  EXPECT_FALSE(plain.headers.Has("Content-Encoding"));
  Response png;
  png.headers.Set("Content-Type", "image/png");
  png.SetBody(body);
  Compress(Req("GET", "/", {{"Accept-Encoding", "gzip"}}), png);
  EXPECT_FALSE(png.headers.Has("Content-Encoding"));
  // A 206 is left uncompressed even though gzip is accepted and the type is text.
  Response partial = TextResponse(206, body);
  Compress(Req("GET", "/", {{"Accept-Encoding", "gzip"}}), partial);
  EXPECT_FALSE(partial.headers.Has("Content-Encoding"));
}

}  // namespace
}  // namespace orvik::http
