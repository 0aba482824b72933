// The web client's file tree, compiled into the program by the build (see
// tools/embed). Names are relative to the tree's root ("index.html",
// "fonts/x.ttf"), sorted, '/'-separated.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orvik::http {

struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
  std::string_view etag;  ///< quoted strong entity tag derived from the content
  int64_t mtime = 0;      ///< modification time (Unix seconds) when embedded; 0 = unknown
};

/// Every file of the embedded web client (empty when none was supplied).
std::span<const EmbeddedFile> EmbeddedWebFiles();

}  // namespace orvik::http
