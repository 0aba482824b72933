#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "config/parse.h"
#include "core/strings.h"

namespace orvik::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every variable the loader reads; the fixture clears them so the machine's
// environment cannot leak into a case.
const char* kAllVars[] = {
    "SERVER_PORT",
    "SERVER_HOST",
    "SERVER_READ_TIMEOUT",
    "SERVER_WRITE_TIMEOUT",
    "SERVER_NO_BROWSER",
    "WS_PATH",
    "WS_MAX_CONNECTIONS",
    "WS_READ_BUFFER_SIZE",
    "WS_WRITE_BUFFER_SIZE",
    "WS_MAX_MESSAGE_SIZE",
    "WS_WRITE_WAIT",
    "WS_PONG_WAIT",
    "WS_PING_PERIOD",
    "WS_MAX_RECONNECT_ATTEMPTS",
    "WS_RECONNECT_INTERVAL",
    "WS_ALLOWED_ORIGINS",
    "TARVEL_PATH",
    "DB_DRIVER",
    "DB_DSN",
    "DB_MAX_OPEN_CONNS",
    "DB_MAX_IDLE_CONNS",
    "DB_CONN_MAX_LIFETIME",
    "POS_SCAN_INTERVAL",
    "POS_TIMEOUT",
    "POS_RETRY_ATTEMPTS",
    "POS_RETRY_BACKOFF",
    "POS_DATA_DIR",
    "POS_LOG_DIR",
    "OLE_CLASS_NAME",
    "OLE_TIMEOUT",
    "OLE_REPORT_TIMEOUT",
    "OLE_USE_MOCK",
    "OLE_MOCK_DELAY",
    "OLE_USE_NATIVE",
    "OLE_CSCRIPT_BITNESS",
    "OLE_PRRO_PATH",
    "LOG_LEVEL",
    "LOG_FORMAT",
    "LOG_OUTPUT",
    "LOG_FILE_PATH",
    "LOG_MAX_SIZE",
    "LOG_MAX_BACKUPS",
    "LOG_MAX_AGE",
    "REMOTE_ENABLED",
    "REMOTE_SERVER_URL",
    "TLS_CERT_FILE",
    "TLS_KEY_FILE",
    "AUTH_ENABLED",
    "AUTH_TOKEN_SECRET",
    "DEMO_ENABLED",
    "DEMO_ADMIN_LOGIN",
    "DEMO_ADMIN_PASSWORD",
    "SUPPORT_VIBER",
    "SUPPORT_TELEGRAM",
    "SUPPORT_PHONE",
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kAllVars) {
      if (const char* old = getenv(v)) saved_[v] = old;
      unsetenv(v);
    }
    dir_ = fs::temp_directory_path() / ("orvik-config-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (const char* v : kAllVars) unsetenv(v);
    for (auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
    fs::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::map<std::string, std::string> saved_;
  fs::path dir_;
};

TEST_F(ConfigTest, NoFileNoEnvironmentGivesEveryDefault) {
  auto r = LoadWithInfo((dir_ / "absent.yaml").string());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->loaded_from, "env");
  ASSERT_TRUE(r->file_error.has_value());
  EXPECT_NE(r->file_error->Message().find("no such file or directory"), std::string::npos);
  const Config& c = r->config;
  EXPECT_EQ(c.server.port, 8080);
  EXPECT_EQ(c.server.host, "0.0.0.0");
  EXPECT_EQ(c.server.read_timeout, 30s);
  EXPECT_EQ(c.server.write_timeout, 30s);
  EXPECT_FALSE(c.server.no_browser);
  EXPECT_EQ(c.websocket.path, "/ws");
  EXPECT_EQ(c.websocket.max_connections, 100);
  EXPECT_EQ(c.websocket.read_buffer_size, 1024);
  EXPECT_EQ(c.websocket.write_buffer_size, 1024);
  EXPECT_EQ(c.websocket.max_message_size, 524288);
  EXPECT_EQ(c.websocket.write_wait, 10s);
  EXPECT_EQ(c.websocket.pong_wait, 60s);
  EXPECT_EQ(c.websocket.ping_period, 54s);
  EXPECT_EQ(c.websocket.max_reconnect_attempts, 10);
  EXPECT_EQ(c.websocket.reconnect_interval, 3s);
  EXPECT_TRUE(c.websocket.allowed_origins.empty());
  EXPECT_EQ(c.tarvel.path, "C:\\ProgramData\\Tarvel");
  EXPECT_EQ(c.database.driver, "sqlite");
  EXPECT_EQ(c.database.dsn, "data/orvik.db");
  EXPECT_EQ(c.database.max_open_conns, 25);
  EXPECT_EQ(c.database.max_idle_conns, 5);
  EXPECT_EQ(c.database.conn_max_lifetime, 5min);
  EXPECT_EQ(c.pos.scan_interval, 30s);
  EXPECT_EQ(c.pos.timeout, 15s);
  EXPECT_EQ(c.pos.retry_attempts, 3);
  EXPECT_EQ(c.pos.retry_backoff, 5s);
  EXPECT_EQ(c.pos.data_dir, "C:\\ProgramData\\ORVIK\\devices");
  EXPECT_EQ(c.pos.log_dir, "C:\\ProgramData\\ORVIK\\logs");
  EXPECT_EQ(c.ole.class_name, "TarvelServer.ClassFiscal");
  EXPECT_EQ(c.ole.timeout, 10s);
  EXPECT_EQ(c.ole.report_timeout, 60s);
  EXPECT_FALSE(c.ole.use_mock);
  EXPECT_EQ(c.ole.mock_delay, 3s);
  EXPECT_FALSE(c.ole.use_native_ole);
  EXPECT_EQ(c.ole.bitness, "");
  EXPECT_EQ(c.ole.prro_path, "C:\\Program Files (x86)\\Tarvel");
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.logging.format, "text");
  EXPECT_EQ(c.logging.output, "stdout");
  EXPECT_EQ(c.logging.file_path, "logs/orvik.log");
  EXPECT_EQ(c.logging.max_size, 100);
  EXPECT_EQ(c.logging.max_backups, 3);
  EXPECT_EQ(c.logging.max_age, 28);
  EXPECT_FALSE(c.remote.enabled);
  EXPECT_EQ(c.remote.server_url.rfind("wss://", 0), 0u);
  EXPECT_NE(c.remote.server_url.find("/api/v1/agent/ws"), std::string::npos);
  EXPECT_FALSE(c.demo.enabled);
  EXPECT_EQ(c.demo.admin_login, "admin");
  EXPECT_EQ(c.demo.admin_password, "");
  EXPECT_EQ(c.support.phone, "");
}

TEST_F(ConfigTest, FileValuesZeroValuesAndEnvironmentOverrides) {
  const std::string path = Write("config.yaml", R"(
server:
  port: 8081
  host: 127.0.0.1
  read_timeout: 1m30s
websocket:
  read_buffer_size: 0
  allowed_origins: ["https://a.example", "http://b.example"]
logging:
  level: ""
  file_path: /var/log/orvik.log
ole:
  cscript_bitness: "32"
  use_mock: true
demo:
  enabled: false
remote:
  auth:
    token_secret: s3cret
unknown_section:
  whatever: 1
)");
  setenv("SERVER_PORT", "9000", 1);
  setenv("LOG_FILE_PATH", "", 1);
  setenv("DEMO_ENABLED", "true", 1);
  auto r = LoadWithInfo(path);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const Config& c = r->config;
  EXPECT_EQ(r->loaded_from, "file");
  EXPECT_FALSE(r->file_error.has_value());
  EXPECT_EQ(c.server.port, 9000);         // env beats the file
  EXPECT_EQ(c.server.host, "127.0.0.1");  // file value kept
  EXPECT_EQ(c.server.read_timeout, 90s);
  EXPECT_EQ(c.websocket.read_buffer_size, 1024);  // explicit zero counts as absent
  EXPECT_EQ(c.logging.level, "info");             // explicit empty counts as absent
  EXPECT_EQ(c.logging.file_path, "");             // empty env empties the path
  EXPECT_EQ(c.websocket.allowed_origins,
            (std::vector<std::string>{"https://a.example", "http://b.example"}));
  EXPECT_EQ(c.ole.bitness, "32");
  EXPECT_TRUE(c.ole.use_mock);
  EXPECT_TRUE(c.demo.enabled);  // env turns it on over the file's false
  EXPECT_EQ(c.remote.auth.token_secret, "s3cret");
}

TEST_F(ConfigTest, EnvironmentValueForms) {
  struct Case {
    const char* var;
    const char* value;
    std::function<bool(const Config&)> check;
  } cases[] = {
      {"WS_ALLOWED_ORIGINS", "a,b",
       [](const Config& c) {
         return c.websocket.allowed_origins == std::vector<std::string>{"a", "b"};
       }},
      {"SERVER_PORT", "0x1F90", [](const Config& c) { return c.server.port == 8080; }},
      {"SERVER_PORT", "0o17", [](const Config& c) { return c.server.port == 15; }},
      {"SERVER_PORT", "017", [](const Config& c) { return c.server.port == 15; }},
      {"SERVER_PORT", "0b101", [](const Config& c) { return c.server.port == 5; }},
      {"WS_MAX_MESSAGE_SIZE", "1_048_576",
       [](const Config& c) { return c.websocket.max_message_size == 1048576; }},
      {"OLE_USE_MOCK", "1", [](const Config& c) { return c.ole.use_mock; }},
      {"OLE_USE_MOCK", "T", [](const Config& c) { return c.ole.use_mock; }},
      {"SERVER_NO_BROWSER", "False", [](const Config& c) { return !c.server.no_browser; }},
      {"OLE_TIMEOUT", "1m30s", [](const Config& c) { return c.ole.timeout == 90s; }},
      {"POS_RETRY_ATTEMPTS", "-1", [](const Config& c) { return c.pos.retry_attempts == -1; }},
  };
  for (const auto& c : cases) {
    setenv(c.var, c.value, 1);
    auto r = LoadWithInfo((dir_ / "none.yaml").string());
    ASSERT_TRUE(r.ok()) << c.var << "=" << c.value << ": " << r.error().Message();
    EXPECT_TRUE(c.check(r->config)) << c.var << "=" << c.value;
    unsetenv(c.var);
  }
}

TEST_F(ConfigTest, BadValuesFailWithTheExactText) {
  struct Case {
    const char* var;
    const char* value;
    const char* want;
  } cases[] = {
      {"SERVER_PORT", "",
       "parsing field Port env SERVER_PORT: strconv.ParseInt: parsing \"\": invalid syntax"},
      {"SERVER_PORT", "abc",
       "parsing field Port env SERVER_PORT: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"SERVER_PORT", "99999999999",
       "parsing field Port env SERVER_PORT: strconv.ParseInt: parsing \"99999999999\": value out "
       "of range"},
      {"OLE_USE_MOCK", "yes",
       "parsing field UseMock env OLE_USE_MOCK: strconv.ParseBool: parsing \"yes\": invalid "
       "syntax"},
      {"OLE_TIMEOUT", "10",
       "parsing field Timeout env OLE_TIMEOUT: time: missing unit in duration \"10\""},
  };
  for (const auto& c : cases) {
    setenv(c.var, c.value, 1);
    // Without a file the environment error is returned as it is.
    auto r = LoadWithInfo((dir_ / "none.yaml").string());
    ASSERT_FALSE(r.ok()) << c.var;
    EXPECT_EQ(r.error().Message(), c.want);
    // With a file it is wrapped in the "exists but could not be parsed" text.
    const std::string path = Write("c.yaml", "server:\n  host: x\n");
    auto rf = LoadWithInfo(path);
    ASSERT_FALSE(rf.ok());
    EXPECT_EQ(rf.error().Message(),
              "config file " + QuoteText(path) + " exists but could not be parsed: " + c.want);
    unsetenv(c.var);
  }
}

TEST_F(ConfigTest, FileFormats) {
  struct Case {
    const char* name;
    const char* content;
    bool ok;
    const char* want_error_part;
  } cases[] = {
      {"config.txt", "x", false, "file format '.txt' doesn't supported by the parser"},
      {"config", "x", false, "file format '' doesn't supported by the parser"},
      {"config.toml", "x", false, "file format '.toml' doesn't supported by the parser"},
      {"CONFIG.YML", "server:\n  port: 7000\n", true, ""},
      {"broken.yaml", "server: [unclosed", false, "config file parsing error: "},
      {"wrongtype.yaml", "server:\n  port: abc\n", false, "config file parsing error: "},
      {"duration.yaml", "ole:\n  timeout: 10\n", false, "config file parsing error: "},
      {"c.json",
       "{\"server\": {\"PORT\": 7000, \"host\": \"h\"}, \"ole\": {\"timeout\": 2000000000}}", true,
       ""},
      {"bad.json", "{\"server\": ", false, "config file parsing error: "},
      {"c.env", "# comment\nSERVER_PORT=7000\nexport SERVER_HOST=\"h\"\n", true, ""},
  };
  for (const auto& c : cases) {
    unsetenv("SERVER_PORT");
    unsetenv("SERVER_HOST");
    const std::string path = Write(c.name, c.content);
    auto r = LoadWithInfo(path);
    EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error().Message());
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error().Message().rfind(
                    "config file " + QuoteText(path) + " exists but could not be parsed: ", 0),
                0u)
          << r.error().Message();
      EXPECT_NE(r.error().Message().find(c.want_error_part), std::string::npos)
          << r.error().Message();
    }
    if (c.ok && r.ok()) {
      EXPECT_EQ(r->config.server.port, 7000) << c.name;
    }
    fs::remove(path);
  }
}

TEST(ParseTest, GoIntegerForms) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"-42", true, -42},
      {"+7", true, 7},
      {"0x_1F", true, 31},
      {"1_000", true, 1000},
      {"_1", false, 0},
      {"1__0", false, 0},
      {"1_", false, 0},
      {"0x", false, 0},
      {"08", false, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {" 1", false, 0},
      {"1.0", false, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseGoInt(c.text, 64);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace orvik::config
