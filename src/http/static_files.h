// The embedded web client as an HTTP resource: a read-only file tree, the
// single-page handler with its caching rules and fallback to the application
// shell, and a static-file server (content type by extension, range and
// conditional requests, /index.html redirected to /).
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/embedded_files.h"
#include "http/router.h"
#include "logging/logger.h"

namespace orvik::http {

class FileTree {
 public:
  /// A tree over `files`; fails when it has no index.html at its root.
  static Result<FileTree> Open(std::span<const EmbeddedFile> files);
  /// The file `name` (no leading "/"), nullptr when absent.
  const EmbeddedFile* Lookup(std::string_view name) const;

 private:
  std::map<std::string, const EmbeddedFile*, std::less<>> files_;
};

/// Content type by the name's extension ("text/javascript; charset=utf-8"
/// for ".js"); "application/octet-stream" when unknown.
std::string_view ContentTypeFor(std::string_view name);
/// The Cache-Control value for a name (no leading "/").
std::string_view CacheControlFor(std::string_view name);
/// Resolves "." and ".." segments and repeated slashes; the result starts
/// with "/".
std::string CleanPath(std::string_view path);

/// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") of Unix seconds.
std::string FormatHttpDate(int64_t unix_seconds);

/// Serves `file` for `request` with the conditional-request and range rules.
/// `extra` headers (Cache-Control, ...) are kept on every answer.
Response ServeFile(const Request& request, const EmbeddedFile& file, Response extra);

/// The `/*` handler over the tree.
class SpaHandler {
 public:
  SpaHandler(std::shared_ptr<const FileTree> tree, std::shared_ptr<logging::Logger> logger);
  Response operator()(const Request& request) const;

 private:
  std::shared_ptr<const FileTree> tree_;
  std::shared_ptr<logging::Logger> logger_;
};

/// The `/*` handler when no tree is available: 404 "Static files not found.
/// Build the frontend first.".
Response MissingStaticFiles(const Request& request);

}  // namespace orvik::http
