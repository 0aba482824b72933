// Starts the real orvik executable on a generated Tarvel demo folder and talks
// to it over HTTP and a real WebSocket connection: the whole wiring, from the
// settings load to the dispatcher's handlers, is what is under test here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "demogen/demogen.h"
#include "transport/test_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using orvik::transport::WsTestClient;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Reads envelopes until the reply to `request_id` arrives; broadcasts and
// coalesced frames (several envelopes separated by line feeds) are skipped.
json::object Ask(WsTestClient& ws, const std::string& type, json::object payload,
                 const std::string& request_id) {
  json::object env{{"type", type}, {"payload", std::move(payload)}, {"requestId", request_id}};
  EXPECT_TRUE(ws.Send(json::serialize(env)).ok());
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto frame = ws.Read(20s);
    if (!frame.ok()) {
      ADD_FAILURE() << type << ": " << frame.error().Message();
      return {};
    }
    std::istringstream lines(*frame);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty()) continue;
      json::object o = json::parse(line).as_object();
      if (o.contains("requestId") && o["requestId"] == json::value(request_id)) return o;
    }
  }
  ADD_FAILURE() << type << ": no reply";
  return {};
}

std::string Code(json::object& reply) {
  if (!reply.contains("error")) return "";
  return json::value_to<std::string>(reply["error"].at("code"));
}

class ServerE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvik-e2e-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "run");
    orvik::demogen::Options opts;
    opts.out_dir = (dir_ / "tarvel").string();
    opts.days = 3;
    opts.receipts_per_shift = 5;
    auto summary = orvik::demogen::Generate(opts);
    ASSERT_TRUE(summary.ok()) << summary.error().Message();
    summary_ = *summary;
    port_ = FreePort();

    std::vector<std::string> env_s = {"PATH=/usr/bin:/bin",
                                      "TZ=UTC",
                                      "SERVER_HOST=127.0.0.1",
                                      "SERVER_PORT=" + std::to_string(port_),
                                      "TARVEL_PATH=" + summary_.tarvel_path,
                                      "DB_DSN=" + (dir_ / "run/data/orvik.db").string(),
                                      "OLE_USE_MOCK=true",
                                      "OLE_MOCK_DELAY=10ms",
                                      "LOG_LEVEL=debug"};
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = ORVIK_BINARY, nb = "-no-browser";
    char* argv[] = {bin.data(), nb.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = (dir_ / "server.log").string();
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, (dir_ / "run").c_str());
    ASSERT_EQ(posix_spawn(&pid_, ORVIK_BINARY, &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);

    for (int i = 0; i < 200; ++i) {
      auto r = orvik::transport::HttpFetch("127.0.0.1", port_, "GET", "/api/v1/health");
      if (r.ok() && r->status == 200) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "server did not come up";
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "server exit status " << status;
    }
    fs::remove_all(dir_);
  }

  fs::path dir_;
  orvik::demogen::Summary summary_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(ServerE2ETest, BrowserSessionOnDemoData) {
  auto page = orvik::transport::HttpFetch("127.0.0.1", port_, "GET", "/");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->Header("Content-Type").find("text/html"), std::string::npos);

  auto ws = WsTestClient::Connect("127.0.0.1", port_);
  ASSERT_TRUE(ws.ok()) << ws.error().Message();

  // Nothing but the auth messages works before signing in.
  auto r = Ask(**ws, "device.query.list", {}, "1");
  EXPECT_EQ(Code(r), "UNAUTHENTICATED");
  r = Ask(**ws, "auth.query.status", {}, "2");
  EXPECT_EQ(r["payload"].at("hasAdmin"), json::value(false));

  r = Ask(**ws, "auth.command.bootstrap", {{"login", "owner"}, {"password", "Str0ngPass"}}, "3");
  ASSERT_EQ(r["type"], "auth.response.bootstrap") << json::serialize(r);

  // Every configured register is listed with the summary loaded from its database.
  r = Ask(**ws, "device.query.list", {}, "4");
  ASSERT_EQ(r["type"], "device.response.list") << json::serialize(r);
  const auto& devices = r["payload"].at("devices").as_array();
  ASSERT_EQ(devices.size(), summary_.registers.size());
  for (const auto& reg : summary_.registers) {
    bool found = false;
    for (const auto& d : devices) {
      if (d.at("fiscalNumber") == json::value(reg.fiscal_number)) {
        found = true;
        EXPECT_EQ(d.at("enabled"), json::value(reg.enabled)) << reg.fiscal_number;
      }
    }
    EXPECT_TRUE(found) << reg.fiscal_number;
  }

  const auto& first = summary_.registers.front();
  r = Ask(**ws, "device.query.shifts", {{"fiscalNumber", first.fiscal_number}}, "5");
  ASSERT_EQ(r["type"], "device.response.shifts") << json::serialize(r);

  r = Ask(**ws, "device.query.log", {{"fiscalNumber", first.fiscal_number}}, "6");
  EXPECT_EQ(r["type"], "device.response.log") << json::serialize(r);

  r = Ask(**ws, "service.query.list", {}, "7");
  EXPECT_EQ(r["type"], "service.response.list") << json::serialize(r);

  // A second connection resumes the session with the token.
  auto ws2 = WsTestClient::Connect("127.0.0.1", port_);
  ASSERT_TRUE(ws2.ok());
  r = Ask(**ws, "auth.command.login", {{"login", "owner"}, {"password", "Str0ngPass"}}, "8");
  ASSERT_EQ(r["type"], "auth.response.login") << json::serialize(r);
  std::string token = json::value_to<std::string>(r["payload"].at("token"));
  r = Ask(**ws2, "auth.command.resume", {{"token", token}}, "9");
  EXPECT_EQ(r["type"], "auth.response.resume") << json::serialize(r);
  r = Ask(**ws2, "device.query.settings", {{"fiscalNumber", first.fiscal_number}}, "10");
  EXPECT_EQ(r["type"], "device.response.settings") << json::serialize(r);
}

}  // namespace
