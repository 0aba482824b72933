#include "http/api.h"
#include "core/strings.h"

#include "core/encoding.h"

namespace orvik::http {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = Lower(c);
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// True when the comma-separated header value has `token` (case-insensitive).
bool HasToken(std::string_view value, std::string_view token) {
  while (true) {
    size_t comma = value.find(',');
    if (EqualFoldAscii(TrimSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

bool IsBase64Key(std::string_view key) {
  // 16 bytes encode to 22 characters plus "==".
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (size_t i = 0; i < 22; ++i) {
    char c = key[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return false;
  }
  // The last character before the padding carries 2 bits; the rest must be
  // zero.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  return kAlphabet.find(key[21]) % 16 == 0;
}

Response Refusal(int status, std::string text) {
  Response r = TextResponse(status, text + "\n");
  r.headers.Set("Sec-WebSocket-Version", "13");
  return r;
}

}  // namespace

std::string JsonQuote(std::string_view in) {
  std::string s = IsValidUtf8(in) ? std::string(in) : Cp1251ToUtf8(in);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9).
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

Response HandleHealth(SysTime now) {
  Response r;
  r.headers.Set("Content-Type", "application/json");
  r.SetBody("{\"status\":\"healthy\",\"timestamp\":" + JsonQuote(FormatRfc3339(now)) +
            ",\"version\":" + JsonQuote(kVersion) + "}\n");
  return r;
}

Response HandleSupportContacts(const config::SupportConfig& support) {
  Response r;
  r.headers.Set("Content-Type", "application/json");
  r.SetBody("{\"phone\":" + JsonQuote(support.phone) + ",\"telegram\":" +
            JsonQuote(support.telegram) + ",\"viber\":" + JsonQuote(support.viber) + "}\n");
  return r;
}

std::set<std::string, std::less<>> BuildAllowedOrigins(const std::vector<std::string>& origins) {
  std::set<std::string, std::less<>> out;
  for (const auto& o : origins) out.insert(ToLower(TrimSpace(o)));
  return out;
}

bool OriginAllowed(const std::set<std::string, std::less<>>& allowed, std::string_view origin,
                   std::string_view host) {
  if (origin.empty()) return true;
  if (allowed.contains(ToLower(origin))) return true;
  // Parse as a URL: "scheme://[userinfo@]host[:port][/path]".
  for (char c : origin) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7F) return false;
  }
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;  // no host part ("null")
  std::string_view rest = origin.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return !authority.empty() && EqualFoldAscii(authority, host);
}

UpgradeCheck CheckWebSocketUpgrade(const Request& request,
                                   const std::set<std::string, std::less<>>& allowed_origins) {
  UpgradeCheck out;
  auto fail = [&](int status, std::string text) {
    out.error = text;
    out.refusal = Refusal(status, std::move(text));
    return out;
  };
  if (request.method != "GET") {
    return fail(405, "websocket: upgrade request method is not GET");
  }
  if (!HasToken(request.headers.Get("Connection"), "upgrade")) {
    return fail(400,
                "websocket: the client is not using the websocket "
                "protocol: 'upgrade' token not "
                "found in 'Connection' header");
  }
  if (!HasToken(request.headers.Get("Upgrade"), "websocket")) {
    return fail(400,
                "websocket: the client is not using the websocket "
                "protocol: 'websocket' token not "
                "found in 'Upgrade' header");
  }
  if (!HasToken(request.headers.Get("Sec-WebSocket-Version"), "13")) {
    return fail(400,
                "websocket: unsupported version: 13 not found in "
                "'Sec-Websocket-Version' header");
  }
  if (!OriginAllowed(allowed_origins, request.headers.Get("Origin"), request.headers.Get("Host"))) {
    out.origin_rejected = true;
    return fail(403, "websocket: request origin not allowed by Upgrader.CheckOrigin");
  }
  if (!IsBase64Key(TrimSpace(request.headers.Get("Sec-WebSocket-Key")))) {
    return fail(400,
                "websocket: not a websocket handshake: "
                "'Sec-WebSocket-Key' header must be Base64 "
                "encoded value of 16-byte length");
  }
  out.ok = true;
  return out;
}

}  // namespace orvik::http
