// The program's configuration: read once at start-up from an optional file
// (YAML, or JSON/.env), environment variables and built-in defaults, then
// shared read-only by every component.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace orvik::config {

using Duration = std::chrono::nanoseconds;

struct ServerConfig {
  int port = 0;
  std::string host;
  Duration read_timeout{0};
  Duration write_timeout{0};
  bool no_browser = false;
};

struct WebSocketConfig {
  std::string path;
  int max_connections = 0;
  int read_buffer_size = 0;
  int write_buffer_size = 0;
  int64_t max_message_size = 0;
  Duration write_wait{0};
  Duration pong_wait{0};
  Duration ping_period{0};
  int max_reconnect_attempts = 0;
  Duration reconnect_interval{0};
  std::vector<std::string> allowed_origins;
};

struct TarvelConfig {
  std::string path;
};

struct DatabaseConfig {
  std::string driver;
  std::string dsn;
  int max_open_conns = 0;
  int max_idle_conns = 0;
  Duration conn_max_lifetime{0};
};

struct POSConfig {
  Duration scan_interval{0};
  Duration timeout{0};
  int retry_attempts = 0;
  Duration retry_backoff{0};
  std::string data_dir;
  std::string log_dir;
};

struct OLEConfig {
  std::string class_name;
  Duration timeout{0};
  Duration report_timeout{0};
  bool use_mock = false;
  Duration mock_delay{0};
  bool use_native_ole = false;
  std::string bitness;  ///< "32", "64" or empty (search path)
  std::string prro_path;
};

struct LoggingConfig {
  std::string level;
  std::string format;
  std::string output;
  std::string file_path;
  int max_size = 0;
  int max_backups = 0;
  int max_age = 0;
};

struct TLSConfig {
  std::string cert_file;
  std::string key_file;
};

struct AuthConfig {
  bool enabled = false;
  std::string token_secret;
};

struct RemoteConfig {
  bool enabled = false;
  std::string server_url;
  TLSConfig tls;
  AuthConfig auth;
};

struct DemoConfig {
  bool enabled = false;
  std::string admin_login;
  std::string admin_password;
};

struct SupportConfig {
  std::string viber;
  std::string telegram;
  std::string phone;
};

struct Config {
  ServerConfig server;
  WebSocketConfig websocket;
  TarvelConfig tarvel;
  DatabaseConfig database;
  POSConfig pos;
  OLEConfig ole;
  LoggingConfig logging;
  RemoteConfig remote;
  DemoConfig demo;
  SupportConfig support;
};

/// What a load produced and where it came from.
struct LoadResult {
  Config config;
  std::string loaded_from;  ///< "file" or "env"
  std::string config_path;  ///< the path that was tried, as given
  std::optional<Error> file_error;
};

/// Reads the configuration file at `config_path` (missing is fine), applies
/// the environment and the defaults.
Result<LoadResult> LoadWithInfo(const std::string& config_path);

/// Default relay endpoint of the remote-support tunnel.
inline constexpr const char* kDefaultRelayUrl = "wss://relay.orvik.com.ua/api/v1/agent/ws";

}  // namespace orvik::config
