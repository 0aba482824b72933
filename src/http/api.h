// The two small JSON endpoints and the WebSocket handshake checks.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/timefmt.h"
#include "http/router.h"
#include "logging/logger.h"

namespace orvik::http {

inline constexpr std::string_view kVersion = "1.0.0";

/// GET /api/v1/health: {"status":"healthy","timestamp":<RFC 3339,
/// seconds>,"version":"1.0.0"}\n
Response HandleHealth(SysTime now);
/// GET /api/v1/support: {"phone":…,"telegram":…,"viber":…}\n
Response HandleSupportContacts(const config::SupportConfig& support);

/// A JSON string literal with <, >, & and U+2028/9 escaped (safe to embed in
/// HTML); text that is not valid UTF-8 is read as Windows-1251.
std::string JsonQuote(std::string_view s);

/// The allowed-origin set: every entry trimmed and lower-cased.
std::set<std::string, std::less<>> BuildAllowedOrigins(const std::vector<std::string>& origins);
/// True when a browser page of `origin` may open the WebSocket on `host`.
bool OriginAllowed(const std::set<std::string, std::less<>>& allowed, std::string_view origin,
                   std::string_view host);

/// Outcome of the WebSocket handshake checks.
struct UpgradeCheck {
  bool ok = false;
  Response refusal;   ///< the answer when !ok (400 or 403)
  std::string error;  ///< why, for the log
  bool origin_rejected = false;
};
/// RFC 6455 checks (GET, Connection: upgrade, Upgrade: websocket,
/// Sec-WebSocket-Version: 13, a Base64 key of 16 bytes) and the origin check.
UpgradeCheck CheckWebSocketUpgrade(const Request& request,
                                   const std::set<std::string, std::less<>>& allowed_origins);

}  // namespace orvik::http
