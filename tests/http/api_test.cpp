/*
 * Tests the HTTP API handlers and the admission checks. The health and support-contact JSON bodies
 * are compared byte for byte. The origin check is driven by a table of Origin and Host pairs,
 * checked against both an empty and a configured allow-set. The WebSocket upgrade check is run
 * once on a valid request, then on copies with one header replaced or removed. Each table row
 * carries its own expected outcome, and a failure prints the row's inputs.
 */
#include "http/api.h"

#include <gtest/gtest.h>

#include <regex>

namespace orvik::http {
namespace {

TEST(ApiTest, HealthDocumentIsByteExact) {
  auto now = std::chrono::system_clock::now();
  auto r = HandleHealth(now);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  // The timestamp is formatted from the same instant passed to HandleHealth, so the exact-body
  // comparison holds whatever the clock reads. The regex below then pins the shape of that value
  // and accepts either Z or a numeric offset.
  EXPECT_EQ(r.Body(), "{\"status\":\"healthy\",\"timestamp\":\"" + FormatRfc3339(now) +
                          "\",\"version\":\"1.0.0\"}\n");
  EXPECT_TRUE(std::regex_search(
      std::string(r.Body()),
      std::regex(R"re("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")re")));
}

TEST(ApiTest, SupportContactsInOrderWithEscapes) {
  config::SupportConfig s;
  s.phone = "+380 44 000";
  s.viber = "<viber&>";
  auto r = HandleSupportContacts(s);
  EXPECT_EQ(
      r.Body(),
      "{\"phone\":\"+380 44 000\",\"telegram\":\"\",\"viber\":\"\\u003cviber\\u0026\\u003e\"}\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
}

TEST(OriginTest, OriginTable) {
  // The entries have surrounding spaces and an upper-case scheme. The rows below expect the
  // trimmed, case-folded entry and the literal null origin both to match.
  auto allowed = BuildAllowedOrigins({"  HTTP://192.168.1.20:8080  ", "null "});
  auto none = BuildAllowedOrigins({});
  struct Case {
    const std::set<std::string, std::less<>>* set;
    std::string origin, host;
    bool want;
  };
  // With an empty allow-set, a missing Origin is accepted, as is one naming the same host and port
  // as Host. The host comparison ignores case, user info and path. A different port, a missing
  // port, a control byte or a scheme with no host is refused.
  const std::vector<Case> cases = {
      {&none, "", "10.0.0.5:8080", true},
      {&none, "http://10.0.0.5:8080", "10.0.0.5:8080", true},
      {&none, "http://LOCALHOST:8080", "localhost:8080", true},
      {&none, "http://192.168.1.20:8080", "10.0.0.5:8080", false},
      {&allowed, "http://192.168.1.20:8080", "10.0.0.5:8080", true},
      {&allowed, "HTTP://192.168.1.20:8080", "10.0.0.5:8080", true},
      {&allowed, "http://192.168.1.20:9090", "10.0.0.5:8080", false},
      {&none, "null", "10.0.0.5:8080", false},
      {&allowed, "null", "10.0.0.5:8080", true},
      {&none, "http://10.0.0.5", "10.0.0.5:8080", false},
      {&none, "http://user@10.0.0.5:8080", "10.0.0.5:8080", true},
      {&none, "http://10.0.0.5:8080/page", "10.0.0.5:8080", true},
      {&none, "http://evil.example\x01:8080", "evil.example:8080", false},
      {&none, "file://", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OriginAllowed(*c.set, c.origin, c.host), c.want) << c.origin << " on " << c.host;
  }
}

TEST(HandshakeTest, Rfc6455ChecksAndOrigin) {
  auto allowed = BuildAllowedOrigins({});
  auto base = [] {
    Request r;
    r.method = "GET";
    r.path = "/ws";
    r.headers.Add("Host", "127.0.0.1:8080");
    r.headers.Add("Connection", "keep-alive, Upgrade");
    r.headers.Add("Upgrade", "websocket");
    r.headers.Add("Sec-WebSocket-Version", "13");
    r.headers.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    return r;
  };
  EXPECT_TRUE(CheckWebSocketUpgrade(base(), allowed).ok);
  struct Case {
    std::string header, value;  // value "" removes the header
    int status;
  };
  const std::vector<Case> cases = {
      {"Connection", "keep-alive", 400},
      {"Connection", "", 400},
      {"Upgrade", "h2c", 400},
      {"Sec-WebSocket-Version", "8", 400},
      {"Sec-WebSocket-Key", "", 400},
      {"Sec-WebSocket-Key", "short==", 400},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZR==", 400},
      {"Origin", "http://192.168.1.20:8080", 403},
      {"Origin", "http://127.0.0.1:8080", 0},
  };
  for (const auto& c : cases) {
    Request r = base();
    // Del runs first so that a non-empty value replaces the header instead of adding a second
    // copy. An empty value leaves the header removed.
    r.headers.Del(c.header);
    if (!c.value.empty()) r.headers.Add(c.header, c.value);
    auto check = CheckWebSocketUpgrade(r, allowed);
    // Status 0 marks the one row that must pass: an Origin equal to the Host header is allowed
    // even with an empty allow-set.
    if (c.status == 0) {
      EXPECT_TRUE(check.ok) << c.header << ": " << c.value;
    } else {
      EXPECT_FALSE(check.ok) << c.header << ": " << c.value;
      EXPECT_EQ(check.refusal.status, c.status) << c.header << ": " << c.value;
      // Only the Origin refusal, with status 403, sets origin_rejected. Every malformed-handshake
      // row is a 400 with the flag clear.
      EXPECT_EQ(check.origin_rejected, c.status == 403);
    }
  }
}

}  // namespace
}  // namespace orvik::http
