// A small web client tree with one file of each kind the caching rules know.
#pragma once

#include <array>

#include "http/embedded_files.h"

namespace orvik::testing {

// The shell body that root and fallback requests must return byte for byte.
inline constexpr std::string_view kIndexHtml =
    "<!doctype html><html><head><title>ORVIK</title></head><body>app shell</body></html>";

// Each entry holds a name, a body, an ETag and a time in seconds. The entries are listed in sorted
// order and all share one time, so Last-Modified is the same for every file.
inline const std::array<http::EmbeddedFile, 8> kFixtureFiles = {{
    {"config.json", R"({"mode": "local"})", "\"c1\"", 1700000000},
    {"fonts/mono.ttf", "TTFDATA", "\"f1\"", 1700000000},
    {"icon-192.png", "\x89PNG-fake-icon-bytes", "\"i1\"", 1700000000},
    {"index.html", kIndexHtml, "\"x1\"", 1700000000},
    {"main-SP3SILYG.js", "console.log('main');console.log('main');console.log('main');", "\"m1\"",
     1700000000},
    {"manifest.webmanifest", R"({"name":"ORVIK"})", "\"w1\"", 1700000000},
    {"media/photo.jpg", "JPEG", "\"p1\"", 1700000000},
    {"ngsw-worker.js", "self.addEventListener('fetch',()=>{});", "\"n1\"", 1700000000},
}};

}  // namespace orvik::testing
