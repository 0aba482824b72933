/*
 * Tests the single-page-app file serving built on FileTree and SpaHandler. Tables check the pure
 * helpers: Cache-Control chosen by file name, Content-Type by extension, HTTP date formatting, and
 * path cleaning. SpaFixture serves the fixture tree through one SpaHandler. It covers per-file
 * headers, the app-shell fallback for unknown paths and folders, and the redirect of /index.html.
 * It also covers conditional requests on ETag and Last-Modified, and single byte ranges with
 * If-Range. The last tests build the full router from an empty file list and open the embedded
 * file set.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>

#include "fixture_files.h"
#include "http/routes.h"
#include "messaging/test_logger.h"

namespace orvik::http {
namespace {

// A GET whose target mirrors its path, with the headers added in the order given.
Request Get(std::string path, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.target = r.path;
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

struct SpaFixture : ::testing::Test {
  testing::TestLog log;
  // The fixture list must open successfully, because the result is dereferenced directly. The
  // resulting tree is shared with the handler.
  std::shared_ptr<const FileTree> tree =
      std::make_shared<const FileTree>(*FileTree::Open(testing::kFixtureFiles));
  // Declared after log and tree, so both exist before the handler takes them.
  SpaHandler spa{tree, log.logger};
};

TEST(CacheRulesTest, CacheControlByName) {
  const std::string kNoCache = "no-cache, must-revalidate";
  const std::string kImmutable = "public, max-age=31536000, immutable";
  const std::string kDay = "public, max-age=86400";
  // No-cache covers the worker files, ngsw.json, config.json, the manifest and any .html file. In
  // these rows, immutable applies to a top-level media/ file. It also applies to a name with a
  // dash and then eight or ten upper-case letters or digits before .js or .css. Lower-case hashes,
  // seven characters, no dash, a .map suffix or a nested media/ folder all get one day.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ngsw-worker.js", kNoCache},
      {"safety-worker.js", kNoCache},
      {"worker-basic.min.js", kNoCache},
      {"ngsw.json", kNoCache},
      {"config.json", kNoCache},
      {"manifest.webmanifest", kNoCache},
      {"index.html", kNoCache},
      {"sub/page.html", kNoCache},
      {"main-SP3SILYG.js", kImmutable},
      {"chunk-ABCD1234.js", kImmutable},
      {"styles-ZZZZZZZZ.css", kImmutable},
      {"chunk-ABCDEFGHIJ.js", kImmutable},
      {"media/photo.jpg", kImmutable},
      {"chunk-abcd1234.js", kDay},
      {"chunk-ABCD123.js", kDay},
      {"chunkABCD1234.js", kDay},
      {"main-SP3SILYG.js.map", kDay},
      {"icon-192.png", kDay},
      {"fonts/mono.ttf", kDay},
      {"logo/tarvel-dark.svg", kDay},
      {"favicon.ico", kDay},
      {"x/media/photo.jpg", kDay},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(CacheControlFor(name), want) << name;
}

TEST(CacheRulesTest, ContentTypes) {
  // Text types carry charset=utf-8 and JSON does not. A name with no known extension falls back to
  // application/octet-stream.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "text/html; charset=utf-8"},
      {"main-SP3SILYG.js", "text/javascript; charset=utf-8"},
      {"styles-AAAAAAAA.css", "text/css; charset=utf-8"},
      {"ngsw.json", "application/json"},
      {"icon-192.png", "image/png"},
      {"logo/tarvel-dark.svg", "image/svg+xml"},
      {"favicon.ico", "image/x-icon"},
      {"fonts/mono.ttf", "font/ttf"},
      {"manifest.webmanifest", "application/manifest+json"},
      {"LICENSE", "application/octet-stream"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ContentTypeFor(name), want) << name;
}

TEST(CacheRulesTest, HttpDates) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
  };
  // Seconds since the epoch are formatted in the fixed GMT form, with a weekday, a zero-padded day
  // and two-digit time fields.
  for (const auto& [t, want] : cases) EXPECT_EQ(FormatHttpDate(t), want) << t;
}

TEST(CacheRulesTest, CleanPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},         {"/a/../b.js", "/b.js"}, {"/../../etc/passwd", "/etc/passwd"},
      {"//x//y", "/x/y"}, {"/./a", "/a"},          {"/dir/", "/dir/"},
  };
  // Dot segments are resolved, .. cannot climb above the root, repeated slashes collapse, and a
  // trailing slash is kept.
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST_F(SpaFixture, FilesGetTheirCacheHeadersAndTypes) {
  auto main = spa(Get("/main-SP3SILYG.js"));
  EXPECT_EQ(main.status, 200);
  EXPECT_EQ(main.headers.Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(main.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  // kFixtureFiles[4] is the main-SP3SILYG.js entry, and its body is served unchanged.
  EXPECT_EQ(main.Body(), testing::kFixtureFiles[4].data);

  auto manifest = spa(Get("/manifest.webmanifest"));
  EXPECT_EQ(manifest.headers.Get("Content-Type"), "application/manifest+json");
  EXPECT_EQ(manifest.headers.Get("Cache-Control"), "no-cache, must-revalidate");

  auto icon = spa(Get("/icon-192.png"));
  EXPECT_EQ(icon.headers.Get("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(icon.headers.Get("Content-Type"), "image/png");
}

TEST_F(SpaFixture, RootUnknownPathsAndDirectoriesServeTheShell) {
  // The root, client routes, a folder with or without its slash, and a missing file all get the
  // shell, which is itself marked no-cache.
  for (std::string path :
       {"/", "/some/client/route", "/devices/3000000001", "/fonts", "/fonts/", "/nothing.js"}) {
    auto r = spa(Get(path));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.Body(), testing::kIndexHtml) << path;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-cache, must-revalidate") << path;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8") << path;
  }
  // The fallback must be logged under this message.
  EXPECT_TRUE(log.sink->Contains("SPA fallback to index.html"));
}

TEST_F(SpaFixture, IndexHtmlIsRedirectedToTheRoot) {
  auto r = spa(Get("/index.html"));
  // A direct request for the shell file gets a 301 to the root instead of the file body.
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers.Get("Location"), "/");
}

TEST_F(SpaFixture, ConditionalRequests) {
  auto first = spa(Get("/icon-192.png"));
  std::string etag(first.headers.Get("ETag"));
  std::string modified(first.headers.Get("Last-Modified"));
  ASSERT_FALSE(etag.empty());
  // Every fixture entry carries the same time in seconds, so this is that value formatted as an
  // HTTP date.
  EXPECT_EQ(modified, "Tue, 14 Nov 2023 22:13:20 GMT");
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // If-None-Match succeeds on any listed tag, on a W/ weak prefix, or on *. If-Modified-Since
  // gives 304 when the file is not newer than the given time, and is ignored when it cannot be
  // parsed.
  const std::vector<Case> cases = {
      {{{"If-None-Match", etag}}, 304},
      {{{"If-None-Match", "\"other\", " + etag}}, 304},
      {{{"If-None-Match", "W/" + etag}}, 304},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"other\""}}, 200},
      {{{"If-Modified-Since", modified}}, 304},
      {{{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304},
      {{{"If-Modified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 200},
      {{{"If-Modified-Since", "garbage"}}, 200},
      // If-None-Match decides when both are present.
      {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}, 200},
  };
  for (const auto& c : cases) {
    auto r = spa(Get("/icon-192.png", c.headers));
    EXPECT_EQ(r.status, c.status) << c.headers[0].first << ": " << c.headers[0].second;
    // A 304 has no body but still carries the file's Cache-Control.
    if (r.status == 304) {
      EXPECT_TRUE(r.Body().empty());
      EXPECT_EQ(r.headers.Get("Cache-Control"), "public, max-age=86400");
    }
  }
}

TEST_F(SpaFixture, RangeRequests) {
  // main-SP3SILYG.js is 60 bytes.
  const std::string_view data = testing::kFixtureFiles[4].data;
  const std::string size = std::to_string(data.size());
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"bytes=0-9", 206, "bytes 0-9/" + size, std::string(data.substr(0, 10))},
      {"bytes=50-", 206, "bytes 50-59/" + size, std::string(data.substr(50))},
      {"bytes=-5", 206, "bytes 55-59/" + size, std::string(data.substr(55))},
      {"bytes=10-1000", 206, "bytes 10-59/" + size, std::string(data.substr(10))},
      {"bytes=100-200", 416, "bytes */" + size, ""},
      {"bytes=9-3", 416, "bytes */" + size, ""},
      {"pages=1-2", 416, "bytes */" + size, ""},
      {"bytes=0-1,5-6", 200, "", std::string(data)},
  };
  for (const auto& c : cases) {
    auto r = spa(Get("/main-SP3SILYG.js", {{"Range", c.range}}));
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.headers.Get("Content-Range"), c.content_range) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(r.Body(), c.body) << c.range;
    }
  }
  // If-Range with a stale tag serves the whole file.
  auto stale = spa(Get("/main-SP3SILYG.js", {{"Range", "bytes=0-9"}, {"If-Range", "\"old\""}}));
  EXPECT_EQ(stale.status, 200);
  // The fixture ETag for this file is "m1", so a matching If-Range lets the range through.
  auto fresh = spa(Get("/main-SP3SILYG.js", {{"Range", "bytes=0-9"}, {"If-Range", "\"m1\""}}));
  EXPECT_EQ(fresh.status, 206);
}

// An empty file list makes loading fail. The router is still built and logs the failure. Its
// catch-all answers with a 404 hint while the API routes keep working.
TEST(StaticTreeTest, EmptyTreeAnswersTheBuildHint) {
  testing::TestLog log;
  config::Config cfg;
  Router router = BuildRouter(cfg, log.logger, {});
  EXPECT_TRUE(log.sink->Contains("Failed to load embedded files"));
  auto m = router.Find("GET", "/anything");
  ASSERT_NE(m.route, nullptr);
  auto r = m.route->handler(Get("/anything"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Body(), "Static files not found. Build the frontend first.\n");
  // The API still works.
  auto health = router.Find("GET", "/api/v1/health");
  ASSERT_NE(health.route, nullptr);
  EXPECT_EQ(health.route->handler(Get("/api/v1/health")).status, 200);
}

// The embedded file set must open as a tree that holds both the shell and the manifest.
TEST(StaticTreeTest, TheBuiltInTreeHasTheShellAndManifest) {
  auto tree = FileTree::Open(EmbeddedWebFiles());
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  EXPECT_NE(tree->Lookup("index.html"), nullptr);
  EXPECT_NE(tree->Lookup("manifest.webmanifest"), nullptr);
}

}  // namespace
}  // namespace orvik::http
