// Configuration loading: file (YAML, JSON or dotenv), then the environment
// pass that lets every variable override the file and fills defaults into
// fields the file left at their zero value.
#include "config/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>
#include <boost/json.hpp>

#include "config/parse.h"
#include "core/os.h"
#include "core/strings.h"
#include "core/timefmt.h"

namespace orvik::config {
namespace {

// Tells every reader which C++ type a Field's untyped pointer really points to. Each kind must
// match the member's declared type, because every pass casts the pointer by this kind.
enum class Kind { kInt, kInt64, kString, kDuration, kBool, kStringList };

// One configuration key: where it lives in the file, its environment
// variable, its record field name (used in error texts and JSON keys), its
// default and how to reach it in the record.
struct Field {
  // Keys walked from the YAML root. These can differ from the JSON names, for example
  // "cscript_bitness" against "Bitness".
  std::vector<std::string> yaml_path;  // e.g. {"server", "port"}
  // The environment variable read by EnvironmentPass; it also appears in its error texts.
  std::string env;
  std::string field_name;              // e.g. "Port"
  // The JSON path uses record names rather than YAML keys, so {"server":{"port":1}} matches
  // {"Server","Port"} through FindNoCase.
  std::vector<std::string> json_path;  // record field names, matched without case
  Kind kind;
  // Text parsed by SetFromText, in the same way as an environment value, whenever the field is
  // still zero after the file. An empty text leaves strings and lists empty.
  std::string def;
  // Returns the member's address inside whichever Config it is called with, so one table serves
  // every Config instance.
  std::function<void*(Config&)> ptr;
};

// Builds an accessor for a member one level down, such as Config::server then ServerConfig::port.
template <typename M>
std::function<void*(Config&)> At(M Config::*section, auto member) {
  return [section, member](Config& c) -> void* { return &((c.*section).*member); };
}

// The two-level variant, used for remote.tls and remote.auth.
template <typename M, typename N>
std::function<void*(Config&)> At2(M Config::*section, N M::*nested, auto member) {
  return
      [section, nested, member](Config& c) -> void* { return &(((c.*section).*nested).*member); };
}

// Built once on first call. Every pass walks the fields in this order and stops at the first
// failing field, so the order also decides which error is reported.
const std::vector<Field>& Fields() {
  static const std::vector<Field> fields = {
      // server
      {{"server", "port"},
       "SERVER_PORT",
       "Port",
       {"Server", "Port"},
       Kind::kInt,
       "8080",
       At(&Config::server, &ServerConfig::port)},
      {{"server", "host"},
       "SERVER_HOST",
       "Host",
       {"Server", "Host"},
       Kind::kString,
       "0.0.0.0",
       At(&Config::server, &ServerConfig::host)},
      {{"server", "read_timeout"},
       "SERVER_READ_TIMEOUT",
       "ReadTimeout",
       {"Server", "ReadTimeout"},
       Kind::kDuration,
       "30s",
       At(&Config::server, &ServerConfig::read_timeout)},
      {{"server", "write_timeout"},
       "SERVER_WRITE_TIMEOUT",
       "WriteTimeout",
       {"Server", "WriteTimeout"},
       Kind::kDuration,
       "30s",
       At(&Config::server, &ServerConfig::write_timeout)},
      {{"server", "no_browser"},
       "SERVER_NO_BROWSER",
       "NoBrowser",
       {"Server", "NoBrowser"},
       Kind::kBool,
       "false",
       At(&Config::server, &ServerConfig::no_browser)},
      // websocket
      {{"websocket", "path"},
       "WS_PATH",
       "Path",
       {"WebSocket", "Path"},
       Kind::kString,
       "/ws",
       At(&Config::websocket, &WebSocketConfig::path)},
      {{"websocket", "max_connections"},
       "WS_MAX_CONNECTIONS",
       "MaxConnections",
       {"WebSocket", "MaxConnections"},
       Kind::kInt,
       "100",
       At(&Config::websocket, &WebSocketConfig::max_connections)},
      {{"websocket", "read_buffer_size"},
       "WS_READ_BUFFER_SIZE",
       "ReadBufferSize",
       {"WebSocket", "ReadBufferSize"},
       Kind::kInt,
       "1024",
       At(&Config::websocket, &WebSocketConfig::read_buffer_size)},
      {{"websocket", "write_buffer_size"},
       "WS_WRITE_BUFFER_SIZE",
       "WriteBufferSize",
       {"WebSocket", "WriteBufferSize"},
       Kind::kInt,
       "1024",
       At(&Config::websocket, &WebSocketConfig::write_buffer_size)},
      {{"websocket", "max_message_size"},
       "WS_MAX_MESSAGE_SIZE",
       "MaxMessageSize",
       {"WebSocket", "MaxMessageSize"},
       Kind::kInt64,
       "524288",
       At(&Config::websocket, &WebSocketConfig::max_message_size)},
      {{"websocket", "write_wait"},
       "WS_WRITE_WAIT",
       "WriteWait",
       {"WebSocket", "WriteWait"},
       Kind::kDuration,
       "10s",
       At(&Config::websocket, &WebSocketConfig::write_wait)},
      {{"websocket", "pong_wait"},
       "WS_PONG_WAIT",
       "PongWait",
       {"WebSocket", "PongWait"},
       Kind::kDuration,
       "60s",
       At(&Config::websocket, &WebSocketConfig::pong_wait)},
      {{"websocket", "ping_period"},
       "WS_PING_PERIOD",
       "PingPeriod",
       {"WebSocket", "PingPeriod"},
       Kind::kDuration,
       "54s",
       At(&Config::websocket, &WebSocketConfig::ping_period)},
      {{"websocket", "max_reconnect_attempts"},
       "WS_MAX_RECONNECT_ATTEMPTS",
       "MaxReconnectAttempts",
       {"WebSocket", "MaxReconnectAttempts"},
       Kind::kInt,
       "10",
       At(&Config::websocket, &WebSocketConfig::max_reconnect_attempts)},
      {{"websocket", "reconnect_interval"},
       "WS_RECONNECT_INTERVAL",
       "ReconnectInterval",
       {"WebSocket", "ReconnectInterval"},
       Kind::kDuration,
       "3s",
       At(&Config::websocket, &WebSocketConfig::reconnect_interval)},
      {{"websocket", "allowed_origins"},
       "WS_ALLOWED_ORIGINS",
       "AllowedOrigins",
       {"WebSocket", "AllowedOrigins"},
       Kind::kStringList,
       "",
       At(&Config::websocket, &WebSocketConfig::allowed_origins)},
      // tarvel
      {{"tarvel", "path"},
       "TARVEL_PATH",
       "Path",
       {"Tarvel", "Path"},
       Kind::kString,
       "C:\\ProgramData\\Tarvel",
       At(&Config::tarvel, &TarvelConfig::path)},
      // database
      {{"database", "driver"},
       "DB_DRIVER",
       "Driver",
       {"Database", "Driver"},
       Kind::kString,
       "sqlite",
       At(&Config::database, &DatabaseConfig::driver)},
      {{"database", "dsn"},
       "DB_DSN",
       "DSN",
       {"Database", "DSN"},
       Kind::kString,
       "data/orvik.db",
       At(&Config::database, &DatabaseConfig::dsn)},
      {{"database", "max_open_conns"},
       "DB_MAX_OPEN_CONNS",
       "MaxOpenConns",
       {"Database", "MaxOpenConns"},
       Kind::kInt,
       "25",
       At(&Config::database, &DatabaseConfig::max_open_conns)},
      {{"database", "max_idle_conns"},
       "DB_MAX_IDLE_CONNS",
       "MaxIdleConns",
       {"Database", "MaxIdleConns"},
       Kind::kInt,
       "5",
       At(&Config::database, &DatabaseConfig::max_idle_conns)},
      {{"database", "conn_max_lifetime"},
       "DB_CONN_MAX_LIFETIME",
       "ConnMaxLifetime",
       {"Database", "ConnMaxLifetime"},
       Kind::kDuration,
       "5m",
       At(&Config::database, &DatabaseConfig::conn_max_lifetime)},
      // pos
      {{"pos", "scan_interval"},
       "POS_SCAN_INTERVAL",
       "ScanInterval",
       {"POS", "ScanInterval"},
       Kind::kDuration,
       "30s",
       At(&Config::pos, &POSConfig::scan_interval)},
      {{"pos", "timeout"},
       "POS_TIMEOUT",
       "Timeout",
       {"POS", "Timeout"},
       Kind::kDuration,
       "15s",
       At(&Config::pos, &POSConfig::timeout)},
      {{"pos", "retry_attempts"},
       "POS_RETRY_ATTEMPTS",
       "RetryAttempts",
       {"POS", "RetryAttempts"},
       Kind::kInt,
       "3",
       At(&Config::pos, &POSConfig::retry_attempts)},
      {{"pos", "retry_backoff"},
       "POS_RETRY_BACKOFF",
       "RetryBackoff",
       {"POS", "RetryBackoff"},
       Kind::kDuration,
       "5s",
       At(&Config::pos, &POSConfig::retry_backoff)},
      {{"pos", "data_dir"},
       "POS_DATA_DIR",
       "DataDir",
       {"POS", "DataDir"},
       Kind::kString,
       "C:\\ProgramData\\ORVIK\\devices",
       At(&Config::pos, &POSConfig::data_dir)},
      {{"pos", "log_dir"},
       "POS_LOG_DIR",
       "LogDir",
       {"POS", "LogDir"},
       Kind::kString,
       "C:\\ProgramData\\ORVIK\\logs",
       At(&Config::pos, &POSConfig::log_dir)},
      // ole
      {{"ole", "class_name"},
       "OLE_CLASS_NAME",
       "ClassName",
       {"OLE", "ClassName"},
       Kind::kString,
       "TarvelServer.ClassFiscal",
       At(&Config::ole, &OLEConfig::class_name)},
      {{"ole", "timeout"},
       "OLE_TIMEOUT",
       "Timeout",
       {"OLE", "Timeout"},
       Kind::kDuration,
       "10s",
       At(&Config::ole, &OLEConfig::timeout)},
      {{"ole", "report_timeout"},
       "OLE_REPORT_TIMEOUT",
       "ReportTimeout",
       {"OLE", "ReportTimeout"},
       Kind::kDuration,
       "60s",
       At(&Config::ole, &OLEConfig::report_timeout)},
      {{"ole", "use_mock"},
       "OLE_USE_MOCK",
       "UseMock",
       {"OLE", "UseMock"},
       Kind::kBool,
       "false",
       At(&Config::ole, &OLEConfig::use_mock)},
      {{"ole", "mock_delay"},
       "OLE_MOCK_DELAY",
       "MockDelay",
       {"OLE", "MockDelay"},
       Kind::kDuration,
       "3s",
       At(&Config::ole, &OLEConfig::mock_delay)},
      {{"ole", "use_native_ole"},
       "OLE_USE_NATIVE",
       "UseNativeOLE",
       {"OLE", "UseNativeOLE"},
       Kind::kBool,
       "false",
       At(&Config::ole, &OLEConfig::use_native_ole)},
      {{"ole", "cscript_bitness"},
       "OLE_CSCRIPT_BITNESS",
       "Bitness",
       {"OLE", "Bitness"},
       Kind::kString,
       "",
       At(&Config::ole, &OLEConfig::bitness)},
      {{"ole", "prro_path"},
       "OLE_PRRO_PATH",
       "PRROPath",
       {"OLE", "PRROPath"},
       Kind::kString,
       "C:\\Program Files (x86)\\Tarvel",
       At(&Config::ole, &OLEConfig::prro_path)},
      // logging
      {{"logging", "level"},
       "LOG_LEVEL",
       "Level",
       {"Logging", "Level"},
       Kind::kString,
       "info",
       At(&Config::logging, &LoggingConfig::level)},
      {{"logging", "format"},
       "LOG_FORMAT",
       "Format",
       {"Logging", "Format"},
       Kind::kString,
       "text",
       At(&Config::logging, &LoggingConfig::format)},
      {{"logging", "output"},
       "LOG_OUTPUT",
       "Output",
       {"Logging", "Output"},
       Kind::kString,
       "stdout",
       At(&Config::logging, &LoggingConfig::output)},
      {{"logging", "file_path"},
       "LOG_FILE_PATH",
       "FilePath",
       {"Logging", "FilePath"},
       Kind::kString,
       "logs/orvik.log",
       At(&Config::logging, &LoggingConfig::file_path)},
      {{"logging", "max_size"},
       "LOG_MAX_SIZE",
       "MaxSize",
       {"Logging", "MaxSize"},
       Kind::kInt,
       "100",
       At(&Config::logging, &LoggingConfig::max_size)},
      {{"logging", "max_backups"},
       "LOG_MAX_BACKUPS",
       "MaxBackups",
       {"Logging", "MaxBackups"},
       Kind::kInt,
       "3",
       At(&Config::logging, &LoggingConfig::max_backups)},
      {{"logging", "max_age"},
       "LOG_MAX_AGE",
       "MaxAge",
       {"Logging", "MaxAge"},
       Kind::kInt,
       "28",
       At(&Config::logging, &LoggingConfig::max_age)},
      // remote
      {{"remote", "enabled"},
       "REMOTE_ENABLED",
       "Enabled",
       {"Remote", "Enabled"},
       Kind::kBool,
       "false",
       At(&Config::remote, &RemoteConfig::enabled)},
      {{"remote", "server_url"},
       "REMOTE_SERVER_URL",
       "ServerURL",
       {"Remote", "ServerURL"},
       Kind::kString,
       kDefaultRelayUrl,
       At(&Config::remote, &RemoteConfig::server_url)},
      {{"remote", "tls", "cert_file"},
       "TLS_CERT_FILE",
       "CertFile",
       {"Remote", "TLS", "CertFile"},
       Kind::kString,
       "",
       At2(&Config::remote, &RemoteConfig::tls, &TLSConfig::cert_file)},
      {{"remote", "tls", "key_file"},
       "TLS_KEY_FILE",
       "KeyFile",
       {"Remote", "TLS", "KeyFile"},
       Kind::kString,
       "",
       At2(&Config::remote, &RemoteConfig::tls, &TLSConfig::key_file)},
      {{"remote", "auth", "enabled"},
       "AUTH_ENABLED",
       "Enabled",
       {"Remote", "Auth", "Enabled"},
       Kind::kBool,
       "false",
       At2(&Config::remote, &RemoteConfig::auth, &AuthConfig::enabled)},
      {{"remote", "auth", "token_secret"},
       "AUTH_TOKEN_SECRET",
       "TokenSecret",
       {"Remote", "Auth", "TokenSecret"},
       Kind::kString,
       "",
       At2(&Config::remote, &RemoteConfig::auth, &AuthConfig::token_secret)},
      // demo
      {{"demo", "enabled"},
       "DEMO_ENABLED",
       "Enabled",
       {"Demo", "Enabled"},
       Kind::kBool,
       "false",
       At(&Config::demo, &DemoConfig::enabled)},
      {{"demo", "admin_login"},
       "DEMO_ADMIN_LOGIN",
       "AdminLogin",
       {"Demo", "AdminLogin"},
       Kind::kString,
       "admin",
       At(&Config::demo, &DemoConfig::admin_login)},
      {{"demo", "admin_password"},
       "DEMO_ADMIN_PASSWORD",
       "AdminPassword",
       {"Demo", "AdminPassword"},
       Kind::kString,
       "",
       At(&Config::demo, &DemoConfig::admin_password)},
      // support
      {{"support", "viber"},
       "SUPPORT_VIBER",
       "Viber",
       {"Support", "Viber"},
       Kind::kString,
       "",
       At(&Config::support, &SupportConfig::viber)},
      {{"support", "telegram"},
       "SUPPORT_TELEGRAM",
       "Telegram",
       {"Support", "Telegram"},
       Kind::kString,
       "",
       At(&Config::support, &SupportConfig::telegram)},
      {{"support", "phone"},
       "SUPPORT_PHONE",
       "Phone",
       {"Support", "Phone"},
       Kind::kString,
       "",
       At(&Config::support, &SupportConfig::phone)},
  };
  // A reference to the static table is returned, so callers never copy the field list.
  return fields;
}

bool IsZero(const Field& f, Config& c) {
  void* p = f.ptr(c);
  switch (f.kind) {
    case Kind::kInt:
      return *static_cast<int*>(p) == 0;
    case Kind::kInt64:
      return *static_cast<int64_t*>(p) == 0;
    case Kind::kString:
      return static_cast<std::string*>(p)->empty();
    case Kind::kDuration:
      return static_cast<Duration*>(p)->count() == 0;
    case Kind::kBool:
      return !*static_cast<bool*>(p);
    case Kind::kStringList:
      return static_cast<std::vector<std::string>*>(p)->empty();
  }
  // Unreachable while every Kind has a case above.
  return true;
}

// Parses `text` into the field as the environment pass does.
Status SetFromText(const Field& f, Config& c, const std::string& text) {
  void* p = f.ptr(c);
  switch (f.kind) {
    case Kind::kInt: {
      // The text is parsed as a 64-bit value first and then narrowed. For example, "3000000000"
      // parses, but it exceeds the int maximum of 2147483647 and is rejected below.
      auto v = ParseGoInt(text, 64);
      if (!v.ok()) return v.error();
      if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
        return Error::New(
            fmt::format("strconv.ParseInt: parsing {}: value out of range", QuoteText(text)));
      }
      *static_cast<int*>(p) = static_cast<int>(*v);
      return OkStatus();
    }
    case Kind::kInt64: {
      auto v = ParseGoInt(text, 64);
      if (!v.ok()) return v.error();
      *static_cast<int64_t*>(p) = *v;
      return OkStatus();
    }
    // An empty text stores an empty string; no default is substituted here.
    case Kind::kString:
      *static_cast<std::string*>(p) = text;
      return OkStatus();
    case Kind::kDuration: {
      auto v = ParseDuration(text);
      if (!v.ok()) return v.error();
      *static_cast<Duration*>(p) = *v;
      return OkStatus();
    }
    case Kind::kBool: {
      auto v = ParseGoBool(text);
      if (!v.ok()) return v.error();
      *static_cast<bool*>(p) = *v;
      return OkStatus();
    }
    // Splits on every comma without trimming, and keeps empty pieces. "a,,b" gives {"a","","b"},
    // "a, b" gives {"a"," b"}, and an empty text gives an empty list.
    case Kind::kStringList: {
      auto& list = *static_cast<std::vector<std::string>*>(p);
      list.clear();
      if (text.empty()) return OkStatus();
      size_t start = 0;
      for (;;) {
        size_t comma = text.find(',', start);
        list.push_back(
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return OkStatus();
    }
  }
  return OkStatus();
}

// Runs after the file and overrides it: a set variable always wins, even if it is empty.
// SERVER_HOST set to "" stores an empty host and skips the default. Only fields whose variable is
// unset and whose value is still zero get their default.
Status EnvironmentPass(Config& c) {
  for (const Field& f : Fields()) {
    const char* env = std::getenv(f.env.c_str());
    if (env != nullptr) {
      // The first variable that fails to parse aborts the pass; fields later in the table stay as
      // they were.
      if (auto st = SetFromText(f, c, env); !st.ok()) {
        return Error::WithCause(
            fmt::format("parsing field {} env {}: {}", f.field_name, f.env, st.error().Message()),
            st.error());
      }
    } else if (IsZero(f, c)) {
      // Defaults are fixed table text, so this fails only if a default does not match its field's
      // kind.
      if (auto st = SetFromText(f, c, f.def); !st.ok()) {
        return Error::Wrap(fmt::format("parsing field {} default", f.field_name), st.error());
      }
    }
  }
  return OkStatus();
}

// ---- YAML ----

Status ApplyYaml(Config& c, const YAML::Node& root) {
  // A missing key, or a key under a non-mapping node, skips the field and leaves it for the
  // environment pass.
  for (const Field& f : Fields()) {
    YAML::Node node = root;
    bool found = true;
    for (const auto& key : f.yaml_path) {
      if (!node.IsMap()) {
        found = false;
        break;
      }
      YAML::Node next = node[key];
      if (!next.IsDefined()) {
        found = false;
        break;
      }
      // reset() re-points `node` at the child. Plain assignment between yaml-cpp nodes would write
      // through to the referenced node instead.
      node.reset(next);
    }
    // An explicit null, such as "port:" with nothing after it, is treated like an absent key.
    if (!found || node.IsNull()) continue;
    // Marks are zero-based, hence the +1; the dotted path, such as "server.port", names the key in
    // the message.
    const std::string where =
        fmt::format("line {}: field {}", node.Mark().line + 1, fmt::join(f.yaml_path, "."));
    void* p = f.ptr(c);
    try {
      switch (f.kind) {
        case Kind::kInt:
        case Kind::kInt64: {
          // Any scalar is accepted, so a quoted "8080" parses the same as 8080.
          if (!node.IsScalar()) return Error::New(where + ": expected an integer");
          auto v = ParseGoInt(node.Scalar(), 64);
          if (!v.ok())
            return Error::New(fmt::format("{}: cannot unmarshal {} into an integer", where,
                                          QuoteText(node.Scalar())));
          if (f.kind == Kind::kInt) {
            if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
              return Error::New(where + ": value out of range");
            }
            *static_cast<int*>(p) = static_cast<int>(*v);
          } else {
            *static_cast<int64_t*>(p) = *v;
          }
          break;
        }
        case Kind::kString:
          if (!node.IsScalar()) return Error::New(where + ": expected a string");
          *static_cast<std::string*>(p) = node.Scalar();
          break;
        case Kind::kDuration: {
          if (!node.IsScalar()) return Error::New(where + ": expected a duration");
          auto v = ParseDuration(node.Scalar());
          if (!v.ok()) return Error::New(fmt::format("{}: {}", where, v.error().Message()));
          *static_cast<Duration*>(p) = *v;
          break;
        }
        case Kind::kBool:
          if (!node.IsScalar()) return Error::New(where + ": expected a boolean");
          *static_cast<bool*>(p) = node.as<bool>();
          break;
        case Kind::kStringList: {
          auto& list = *static_cast<std::vector<std::string>*>(p);
          // The list is cleared before its type is checked, so a YAML list replaces the old list
          // rather than extending it.
          list.clear();
          if (!node.IsSequence()) return Error::New(where + ": expected a list of strings");
          for (const auto& item : node) {
            if (!item.IsScalar()) return Error::New(where + ": expected a list of strings");
            list.push_back(item.Scalar());
          }
          break;
        }
      }
    } catch (const YAML::Exception& e) {
      return Error::New(fmt::format("{}: {}", where, e.msg));
    }
  }
  return OkStatus();
}

// An empty document loads as null and changes nothing; a scalar or sequence at the root is
// rejected.
Status LoadYaml(Config& c, const std::string& content) {
  YAML::Node root;
  try {
    root = YAML::Load(content);
  } catch (const YAML::Exception& e) {
    return Error::New(e.what());
  }
  if (root.IsNull()) return OkStatus();
  if (!root.IsMap()) return Error::New("the document is not a mapping of sections");
  return ApplyYaml(c, root);
}

// ---- JSON ----

const boost::json::value* FindNoCase(const boost::json::object& obj, const std::string& key) {
  // Compares keys ASCII case-insensitively and returns the first match in object order.
  for (const auto& kv : obj) {
    std::string_view k = kv.key();
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &kv.value();
    }
  }
  return nullptr;
}

// JSON values are typed strictly: numbers go only into integer and duration fields, and strings
// only into string fields. Nulls and absent keys are skipped like in YAML.
Status LoadJson(Config& c, const std::string& content) {
  boost::system::error_code ec;
  boost::json::value root = boost::json::parse(content, ec);
  if (ec) return Error::New(ec.message());
  if (!root.is_object())
    return Error::New("json: cannot unmarshal a non-object into the configuration");
  for (const Field& f : Fields()) {
    const boost::json::value* v = &root;
    for (const auto& key : f.json_path) {
      if (!v->is_object()) {
        v = nullptr;
        break;
      }
      v = FindNoCase(v->as_object(), key);
      if (v == nullptr) break;
    }
    if (v == nullptr || v->is_null()) continue;
    void* p = f.ptr(c);
    auto type_error = [&](const char* want) {
      return Error::New(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                    boost::json::serialize(*v), fmt::join(f.json_path, "."), want));
    };
    switch (f.kind) {
      case Kind::kInt:
      case Kind::kInt64:
      case Kind::kDuration: {
        // Durations are integer nanoseconds in the JSON form.
        if (!v->is_int64() && !v->is_uint64())
          return type_error(f.kind == Kind::kDuration ? "time.Duration" : "int");
        int64_t n = v->is_int64() ? v->as_int64() : static_cast<int64_t>(v->as_uint64());
        if (f.kind == Kind::kInt)
          *static_cast<int*>(p) = static_cast<int>(n);
        else if (f.kind == Kind::kInt64)
          *static_cast<int64_t*>(p) = n;
        else
          *static_cast<Duration*>(p) = Duration(n);
        break;
      }
      case Kind::kString:
        if (!v->is_string()) return type_error("string");
        *static_cast<std::string*>(p) = std::string(v->as_string());
        break;
      case Kind::kBool:
        if (!v->is_bool()) return type_error("bool");
        *static_cast<bool*>(p) = v->as_bool();
        break;
      case Kind::kStringList: {
        if (!v->is_array()) return type_error("[]string");
        auto& list = *static_cast<std::vector<std::string>*>(p);
        list.clear();
        for (const auto& item : v->as_array()) {
          if (!item.is_string()) return type_error("[]string");
          // Each array element must be a JSON string; the first one that is not fails the whole
          // field.
          list.emplace_back(item.as_string());
        }
        break;
      }
    }
  }
  return OkStatus();
}

// ---- dotenv ----

Status LoadDotenv(const std::string& content) {
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    // Drops the carriage return left by CRLF line endings.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t i = line.find_first_not_of(" \t");
    // Blank lines and lines whose first non-blank character is '#' are skipped.
    if (i == std::string::npos || line[i] == '#') continue;
    line = line.substr(i);
    // The optional "export " prefix is removed; seven is the length of "export ".
    if (line.rfind("export ", 0) == 0) line = line.substr(7);
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      return Error::New(fmt::format("unexpected line {}", QuoteText(line)));
    }
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    size_t vs = value.find_first_not_of(" \t");
    value = vs == std::string::npos ? "" : value.substr(vs);
    // Matching outer quotes are stripped with no escape handling, so A="x # y" stores x # y.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    } else {
      // Unquoted values end at " #", so PORT=80 # web stores "80", while x#y stays whole because
      // no blank comes before the '#'.
      size_t hash = value.find(" #");
      if (hash != std::string::npos) value = value.substr(0, hash);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    }
    // An empty key, as in "=value", is refused with EINVAL rather than passed to SetEnv.
    int err = key.empty() ? EINVAL : os::SetEnv(key, value);
    if (err != 0) {
      return Error::Wrap("set environment",
                         Error::New(fmt::format("setenv {}: {}", key,
                                                key.empty() ? "empty name" : std::strerror(err))));
    }
  }
  return OkStatus();
}

// Only the last dot of the base name counts, and case is ignored. "App.YML" gives ".yml", a file
// named ".env" gives ".env", and "conf.d/app" gives "".
std::string LowerExtension(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = base.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  return ext;
}

Status ParseFile(Config& c, const std::string& path) {
  const std::string ext = LowerExtension(path);
  // The extension is checked before the file is opened, so an unsupported name fails even if the
  // file cannot be read.
  if (ext != ".yaml" && ext != ".yml" && ext != ".json" && ext != ".env") {
    return Error::New(fmt::format("file format '{}' doesn't supported by the parser", ext));
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  if (!in || !(buf << in.rdbuf())) {
    // An empty file reads as nothing, which is a valid (empty) document.
    if (!in) {
      return Error::New(
          fmt::format("config file parsing error: open {}: {}", path, std::strerror(errno)));
    }
  }
  const std::string content = buf.str();
  Status st;
  if (ext == ".yaml" || ext == ".yml") {
    st = LoadYaml(c, content);
  } else if (ext == ".json") {
    st = LoadJson(c, content);
  } else {
    st = LoadDotenv(content);
    // Dotenv errors skip the "config file parsing error" prefix that YAML and JSON errors receive
    // below.
    if (!st.ok()) return st;  // "set environment: ..." is reported as it is
  }
  if (!st.ok()) {
    return Error::WithCause(fmt::format("config file parsing error: {}", st.error().Message()),
                            st.error());
  }
  return OkStatus();
}

}  // namespace

// Returns an error only when the configuration cannot be built. A missing file is not an error: it
// is recorded in file_error, and loading falls back to the environment and defaults.
Result<LoadResult> LoadWithInfo(const std::string& config_path) {
  LoadResult result;
  result.config_path = config_path;

  struct stat sb {};
  // Every stat failure takes this path, whatever its errno, and is recorded with kind kNotFound.
  if (::stat(config_path.c_str(), &sb) != 0) {
    // Error texts of system calls are written in lower case, as on the other platform.
    std::string why = std::strerror(errno);
    // For example, "No such file or directory" becomes "no such file or directory".
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    result.file_error =
        Error::New(fmt::format("stat {}: {}", config_path, why), ErrorKind::kNotFound);
    if (auto st = EnvironmentPass(result.config); !st.ok()) return st.error();
    result.loaded_from = "env";
    return result;
  }

  Status st = ParseFile(result.config, config_path);
  // The environment pass runs only after the file parsed, so variables override file values. Its
  // failures also get the "exists but could not be parsed" prefix below, even when the file itself
  // was fine.
  if (st.ok()) st = EnvironmentPass(result.config);
  if (!st.ok()) {
    return Error::WithCause(fmt::format("config file {} exists but could not be parsed: {}",
                                        QuoteText(config_path), st.error().Message()),
                            st.error());
  }
  result.loaded_from = "file";
  return result;
}

}  // namespace orvik::config
