// bench_history: the history queries and the summary load of the register
// databases, timed through the running server over WebSocket and side by side
// with the sqlite3 command-line shell running the same SQL on the same files.
//
//   bench_history [--data DIR] [--runs N] [--shell PATH]
//
// DIR (default build/bench-data) receives two generated Tarvel folders,
// written afresh on every run:
//   history-large   3 registers, register 1 with ~1,000,000 documents and
//                   ~5,000,000 receipt lines
//   history-summary 20 registers of a busy year each
// The server is this program's own: HTTP/WebSocket transport, hub, query
// handler and database reader, with a dispatcher that routes without the
// session check (whose cost is a map look-up).
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "demogen/demogen.h"
#include "devicedb/database_reader.h"
#include "devicedb/query_handler.h"
#include "devices/settings_ini.h"
#include "messaging/dispatcher.h"
#include "messaging/hub.h"
#include "transport/server.h"
#include "transport/test_client.h"

namespace {

using namespace orvik;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace json = boost::json;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

class QueryDispatcher : public messaging::MessageDispatcher {
 public:
  explicit QueryDispatcher(std::shared_ptr<devicedb::QueryHandler> h) : h_(std::move(h)) {}
  void HandleMessage(const Context& ctx, messaging::Client& client,
                     const messaging::Message& msg) override {
    using H = devicedb::QueryHandler;
    static const std::map<std::string, void (H::*)(const Context&, messaging::Client&,
                                                   const messaging::Message&)>
        routes = {{"device.query.checks", &H::HandleChecksQuery},
                  {"device.query.check-items", &H::HandleCheckItemsQuery},
                  {"device.query.check.search", &H::HandleCheckSearchQuery},
                  {"device.query.list", &H::HandleDeviceListQuery}};
    auto it = routes.find(msg.type);
    if (it != routes.end()) ((*h_).*(it->second))(ctx, client, msg);
  }

 private:
  std::shared_ptr<devicedb::QueryHandler> h_;
};

/// Writes the Tarvel folder `dir` afresh (same seed every run).
Result<demogen::Summary> Folder(const std::string& dir, demogen::Options o) {
  o.out_dir = dir;
  o.seed = 20261216;
  o.force = true;
  fmt::print("generating {} ...\n", dir);
  std::fflush(stdout);
  auto started = Clock::now();
  auto r = demogen::Generate(o);
  if (r.ok()) fmt::print("  generated in {:.1f} s\n", Ms(Clock::now() - started) / 1000);
  return r;
}

class NullSink : public logging::Sink {
 public:
  void Write(std::string_view) override {}
};

/// The sqlite3 shell's own time for `sql` on `db`, in ms: the wall time of a
/// shell that runs `setup` and then `sql` kReps times (rows to /dev/null),
/// minus that of a shell that runs only `setup`, divided by kReps. Process
/// start-up and `setup` are thus not counted.
constexpr int kReps = 100;
double ShellOnce(const std::string& shell, const std::string& db, const std::string& script_text) {
  const std::string script = (fs::temp_directory_path() / "orvik-bench-history.sql").string();
  {
    std::ofstream out(script, std::ios::trunc);
    out << script_text;
  }
  std::string cmd = fmt::format("'{}' -batch -noheader '{}' < '{}' > /dev/null", shell, db, script);
  auto started = Clock::now();
  int rc = std::system(cmd.c_str());
  double ms = Ms(Clock::now() - started);
  if (rc != 0) fmt::print(stderr, "shell failed ({}): {}\n", rc, cmd);
  return ms;
}

double Shell(const std::string& shell, const std::string& db, const std::string& sql,
             const std::string& setup = "", int reps = kReps) {
  std::string body = setup;
  for (int i = 0; i < reps; ++i) body += sql + "\n";
  double with = ShellOnce(shell, db, body);
  double without = ShellOnce(shell, db, setup + "SELECT 1;\n");
  return std::max(0.0, with - without) / reps;
}

struct Row {
  std::string name;
  double server_ms = 0;
  double shell_ms = 0;
  double target = 1.25;
};

std::string Quote(const std::string& s) {
  std::string o = "'";
  for (char c : s) {
    o += c;
    if (c == '\'') o += '\'';
  }
  return o + "'";
}

constexpr const char* kChecksSql =
    "SELECT id, doctype, localchecknumber, checkidficscal, dt, sum, offline, mac FROM KSEF "
    "WHERE shiftid = {} ORDER BY dt ASC;";
constexpr const char* kItemsSql =
    "SELECT b.CODE, b.GOODSNAME, b.UNITNAME, b.AMOUNT, b.PRICE, b.LETTER, b.UKTZED FROM "
    "CHECKBODY b WHERE b.CHECKID = CAST((SELECT checkid FROM ksef WHERE checkidficscal = {}) AS "
    "INTEGER) ORDER BY b.ID ASC;";
constexpr const char* kLookupSql =
    "SELECT k.id, k.doctype, k.localchecknumber, k.checkidficscal, k.dt, k.sum, k.offline, "
    "k.mac, k.shiftid, s.ID, s.DATEBEG, s.DATEEND, s.ONAME, s.OPERATORID, "
    "s.LASTLOCALCHECKNUMBER FROM {0}.KSEF k INNER JOIN {0}.SHIFTS s ON k.shiftid = s.ID WHERE "
    "k.checkidficscal = {1} LIMIT 1;";

}  // namespace

int main(int argc, char** argv) {
  std::string data = "build/bench-data";
  std::string shell = "sqlite3";
  int runs = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--data") data = argv[i + 1];
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--shell") shell = argv[i + 1];
  }
  auto log_cfg = logging::LogConfig{"info", "text", "stdout", "", 0, 0, 0};
  auto null_sink = std::make_shared<NullSink>();
  auto logger = std::make_shared<logging::Logger>(log_cfg, logging::Level::kInfo, false, null_sink);

  // ---- data ----
  demogen::Options large;
  large.registers = 3;
  large.large = true;
  auto big = Folder(data + "/history-large", large);
  if (!big.ok()) {
    fmt::print(stderr, "{}\n", big.error().Message());
    return 1;
  }
  const auto& reg1 = big->registers[0];
  const auto& reg2 = big->registers[1];
  fmt::print("register 1: {} documents, {} lines; busiest shift {} ({} documents)\n",
             reg1.documents, reg1.lines, reg1.busiest_shift_id, reg1.busiest_shift_documents);

  // ---- server ----
  auto ini = std::make_shared<devices::INILoader>(logger);
  auto settings = ini->LoadSettings(big->tarvel_path);
  if (!settings.ok()) {
    fmt::print(stderr, "{}\n", settings.error().Message());
    return 1;
  }
  auto holder = std::make_shared<devices::Holder>(*settings);
  auto hub = messaging::Hub::New(logger);
  Context hub_ctx = Context::Background().WithCancel();
  std::thread hub_loop([&] { hub->Run(hub_ctx); });
  auto reader =
      devicedb::DatabaseReader::New(logger, devicedb::ReaderOptions{}, big->tarvel_path, ini);
  auto handler = std::make_shared<devicedb::QueryHandler>(
      logger, holder, std::make_shared<devicedb::DatabaseReaderAdapter>(reader, hub));
  auto loaded = config::LoadWithInfo((fs::path(data) / "none.yaml").string());
  config::Config cfg = loaded.ok() ? loaded->config : config::Config{};
  cfg.server.host = "127.0.0.1";
  cfg.server.port = 0;
  auto server = std::make_unique<transport::Server>(cfg, logger, hub,
                                                    std::make_shared<QueryDispatcher>(handler));
  if (auto st = server->Start(); !st.ok()) {
    fmt::print(stderr, "{}\n", st.error().Message());
    return 1;
  }
  auto ws = transport::WsTestClient::Connect("127.0.0.1", server->Port());
  if (!ws.ok()) {
    fmt::print(stderr, "{}\n", ws.error().Message());
    return 1;
  }
  auto& browser = **ws;
  int seq = 0;
  auto ask = [&](const std::string& type, json::object payload) -> double {
    const std::string rid = fmt::format("b{}", ++seq);
    json::object env{{"type", type}, {"payload", std::move(payload)}, {"requestId", rid}};
    auto started = Clock::now();
    (void)browser.Send(json::serialize(env));
    for (;;) {
      auto f = browser.Read(std::chrono::seconds(60));
      if (!f.ok()) {
        fmt::print(stderr, "read: {}\n", f.error().Message());
        return -1;
      }
      if (f->find("\"requestId\":\"" + rid + "\"") != std::string::npos) break;
    }
    return Ms(Clock::now() - started);
  };
  auto measure = [&](auto fn) {
    std::vector<double> v;
    fn();  // warm-up: page cache and the cached handle
    for (int i = 0; i < runs; ++i) v.push_back(fn());
    return Median(v);
  };

  std::vector<Row> rows;
  {
    Row r{"device.query.checks (busiest shift)"};
    r.server_ms = measure([&] {
      return ask("device.query.checks",
                 {{"fiscalNumber", reg1.fiscal_number}, {"shiftId", reg1.busiest_shift_id}});
    });
    r.shell_ms = measure(
        [&] { return Shell(shell, reg1.db_path, fmt::format(kChecksSql, reg1.busiest_shift_id)); });
    rows.push_back(r);
  }
  {
    // Where the time goes: the reader alone, and the reply built as JSON text.
    std::vector<double> q, j;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      auto checks = reader->QueryChecks(Context::Background(), reg1.db_path, reg1.busiest_shift_id);
      auto t1 = Clock::now();
      std::string text = json::serialize(devicedb::ToJson(*checks));
      auto t2 = Clock::now();
      q.push_back(Ms(t1 - t0));
      j.push_back(Ms(t2 - t1));
    }
    fmt::print("checks (busiest shift), in process: query {:.2f} ms, JSON {:.2f} ms\n", Median(q),
               Median(j));
  }
  {
    Row r{"device.query.check-items"};
    r.server_ms = measure([&] {
      return ask("device.query.check-items", {{"fiscalNumber", reg1.fiscal_number},
                                              {"checkFiscalNumber", reg1.last_sale_fiscal_number}});
    });
    r.shell_ms = measure([&] {
      return Shell(shell, reg1.db_path,
                   fmt::format(kItemsSql, Quote(reg1.last_sale_fiscal_number)));
    });
    rows.push_back(r);
  }
  // The search looks in the enabled registers in order: the large one first.
  const std::string attach = fmt::format("ATTACH {} AS second;\n", Quote(reg2.db_path));
  auto search_sql = [&](const std::string& number) {
    return fmt::format(kLookupSql, "main", Quote(number)) + "\n" +
           fmt::format(kLookupSql, "second", Quote(number));
  };
  {
    Row r{"device.query.check.search (found in last)"};
    r.server_ms = measure([&] {
      return ask("device.query.check.search", {{"fiscalNumber", reg2.last_sale_fiscal_number}});
    });
    r.shell_ms = measure([&] {
      return Shell(shell, reg1.db_path, search_sql(reg2.last_sale_fiscal_number), attach);
    });
    rows.push_back(r);
  }
  {
    Row r{"device.query.check.search (not found)"};
    r.server_ms = measure([&] {
      return ask("device.query.check.search", {{"fiscalNumber", "9999999999"}});
    });
    r.shell_ms =
        measure([&] { return Shell(shell, reg1.db_path, search_sql("9999999999"), attach); });
    rows.push_back(r);
  }

  // ---- summary load of 20 registers ----
  demogen::Options twenty;
  twenty.registers = 21;  // the last one is disabled: 20 enabled registers
  twenty.days = 365;
  twenty.receipts_per_shift = 120;
  twenty.lines_per_receipt = 3;
  auto many = Folder(data + "/history-summary", twenty);
  if (!many.ok()) {
    fmt::print(stderr, "{}\n", many.error().Message());
    return 1;
  }
  auto many_settings = ini->LoadSettings(many->tarvel_path);
  if (!many_settings.ok()) return 1;
  std::vector<devices::DevicePtr> devices = (*many_settings)->devices;
  const std::string summary_sql_tpl =
      "SELECT ORGNAME FROM TAXOBJECTS WHERE FN = {0} LIMIT 1;\n"
      "SELECT dt FROM ksef WHERE (offline = 3 OR offline = 2) AND doctype = 9 LIMIT 1;\n"
      "SELECT COUNT(id) FROM ksef WHERE offline = 2;\n"
      "SELECT COUNT(id) FROM fns WHERE used IS NULL;\n"
      "SELECT ID, DATEBEG FROM SHIFTS WHERE dateend = 'NULL' LIMIT 1;\n"
      "SELECT id, NAME, ISCASH FROM PayForms ORDER BY id;\n"
      "SELECT id, OPERATORNAME, KEYPATH, INN FROM operators ORDER BY id;";
  double shell_sum = 0, shell_max = 0;
  {
    std::vector<double> sums;
    for (int run = 0; run <= std::min(runs, 3); ++run) {
      double s = 0, mx = 0;
      for (const auto& d : devices) {
        if (!d->config.on) continue;
        double t =
            Shell(shell, d->config.path,
                  fmt::format(fmt::runtime(summary_sql_tpl), Quote(d->fiscal_number)), "", 5);
        s += t;
        mx = std::max(mx, t);
      }
      if (run > 0) sums.push_back(s);  // the first run warms the page cache
      shell_max = mx;
    }
    shell_sum = Median(sums);
  }
  std::vector<double> loads;
  for (int run = 0; run <= std::min(runs, 3); ++run) {
    auto summary_reader =
        devicedb::DatabaseReader::New(logger, devicedb::ReaderOptions{}, many->tarvel_path, ini);
    auto started = Clock::now();
    summary_reader->LoadDevicesData(Context::Background(), devices, hub);
    summary_reader->WaitForLoads();
    if (run > 0) loads.push_back(Ms(Clock::now() - started));
  }
  Row summary{"summary load, 20 registers", Median(loads), shell_sum, 1.1};
  rows.push_back(summary);

  fmt::print("\n{:<44} {:>11} {:>11} {:>7} {:>7}\n", "operation", "server ms", "shell ms", "ratio",
             "target");
  bool all_ok = true;
  for (const auto& r : rows) {
    double ratio = r.shell_ms > 0 ? r.server_ms / r.shell_ms : 0;
    bool ok = ratio <= r.target;
    all_ok = all_ok && ok;
    fmt::print("{:<44} {:>11.2f} {:>11.2f} {:>7.2f} {:>6.2f}{}\n", r.name, r.server_ms, r.shell_ms,
               ratio, r.target, ok ? "" : "  MISSED");
  }
  fmt::print(
      "summary load: slowest single register in the shell {:.2f} ms; "
      "sum of shell times {:.2f} ms; server wall time {:.2f} ms\n",
      shell_max, shell_sum, summary.server_ms);

  browser.Close();
  (void)server->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(2)));
  (void)hub->Shutdown();
  hub_ctx.Cancel();
  hub_loop.join();
  server.reset();
  return all_ok ? 0 : 3;
}
