// bench_history: the history queries and the summary load of the register
// databases, timed through the running server over WebSocket and side by side
// with the sqlite3 command-line shell running the same SQL on the same files.
//
//   bench_history [--data DIR] [--runs N] [--shell PATH] [--reuse]
//                 [--profile N] [--profile-search N] [--profile-summary N]
//                 [--in-process N]
//
// DIR (default build/bench-data) receives two generated Tarvel folders,
// written afresh on every run unless --reuse is given and they exist:
//   history-large   3 registers, register 1 with ~1,000,000 documents and
//                   ~5,000,000 receipt lines
//   history-summary 20 registers of a busy year each
// The server is this program's own: HTTP/WebSocket transport, hub, query
// handler and database reader, with a dispatcher that routes without the
// session check (whose cost is a map look-up).
//
// --profile N only asks for the busiest shift's documents N times over the
// WebSocket and prints the median, for `perf record` (--profile-search N the
// same for the receipt search found in the last register); --profile-summary N
// only runs the summary load of the 20 registers N times; --in-process N
// only prints where the busiest shift's time goes inside the process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "core/os.h"
#include "core/sqlite.h"
#include "demogen/demogen.h"
#include "devicedb/database_reader.h"
#include "devicedb/query_handler.h"
#include "devices/settings_ini.h"
#include "messaging/dispatcher.h"
#include "messaging/hub.h"
#include "messaging/message.h"
#include "messaging/reply.h"
#include "transport/server.h"
#include "transport/test_client.h"

extern char** environ;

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
  QueryDispatcher(std::shared_ptr<devicedb::QueryHandler> h,
                  std::shared_ptr<logging::Logger> logger)
      : h_(std::move(h)), logger_(std::move(logger)) {}
  void HandleMessage(const Context& ctx, messaging::Client& client,
                     const messaging::Message& msg) override {
    using H = devicedb::QueryHandler;
    static const std::map<std::string, void (H::*)(const Context&, messaging::Client&,
                                                   const messaging::Message&)>
        routes = {{"device.query.checks", &H::HandleChecksQuery},
                  {"device.query.check-items", &H::HandleCheckItemsQuery},
                  {"device.query.check.search", &H::HandleCheckSearchQuery},
                  {"device.query.list", &H::HandleDeviceListQuery}};
    if (msg.type == "bench.query.nothing") {
      // The floor of every query: the round trip through the handler task
      // with an empty reply.
      messaging::SendResponse(*logger_, client, "bench.response.nothing", json::object{},
                              msg.RequestIdOrEmpty());
      return;
    }
    auto it = routes.find(msg.type);
    if (it != routes.end()) ((*h_).*(it->second))(ctx, client, msg);
  }

 private:
  std::shared_ptr<devicedb::QueryHandler> h_;
  std::shared_ptr<logging::Logger> logger_;
};

class NullSink : public logging::Sink {
 public:
  void Write(std::string_view) override {}
};

/// What the benchmark needs to know of a folder written earlier, read back
/// from its settings.ini and databases.
Result<demogen::Summary> Describe(const std::string& dir) {
  auto logger = std::make_shared<logging::Logger>(
      logging::LogConfig{"error", "text", "stdout", "", 0, 0, 0}, logging::Level::kError, false,
      std::make_shared<NullSink>());
  devices::INILoader ini(logger);
  auto settings = ini.LoadSettings(dir);
  if (!settings.ok()) return settings.error();
  demogen::Summary sum;
  sum.tarvel_path = fs::absolute(dir).string();
  for (const auto& d : (*settings)->devices) {
    if (!d) continue;
    demogen::RegisterInfo r;
    r.index = static_cast<int>(d->index);
    r.fiscal_number = d->fiscal_number;
    r.db_path = d->config.path;
    r.enabled = d->config.on;
    SqliteDb::Options o;
    o.create = false;
    SqliteDb db(r.db_path, o);
    Status st = db.WithConn(Context::Background(), [&](SqliteConn& c) -> Status {
      auto one = [&](std::string_view sql, auto&& row) -> Status {
        auto q = c.Prepare(sql);
        if (!q.ok()) return q.error();
        auto step = q->Step();
        if (!step.ok()) return step.error();
        if (*step) row(*q);
        return OkStatus();
      };
      if (auto s = one("SELECT COUNT(*) FROM KSEF", [&](Stmt& q) { r.documents = q.Int64(0); });
          !s.ok())
        return s;
      if (auto s = one("SELECT COUNT(*) FROM CHECKBODY", [&](Stmt& q) { r.lines = q.Int64(0); });
          !s.ok())
        return s;
      if (auto s = one("SELECT shiftid, COUNT(*) AS n FROM KSEF GROUP BY shiftid "
                       "ORDER BY n DESC, shiftid ASC LIMIT 1",
                       [&](Stmt& q) {
                         r.busiest_shift_id = q.Int64(0);
                         r.busiest_shift_documents = q.Int64(1);
                       });
          !s.ok())
        return s;
      return one("SELECT checkidficscal FROM KSEF WHERE doctype = 0 ORDER BY id DESC LIMIT 1",
                 [&](Stmt& q) { r.last_sale_fiscal_number = q.Text(0); });
    });
    if (!st.ok()) return Error::Wrap(r.db_path, st.error());
    sum.registers.push_back(std::move(r));
  }
  std::sort(sum.registers.begin(), sum.registers.end(),
            [](const auto& a, const auto& b) { return a.index < b.index; });
  return sum;
}

/// Writes the Tarvel folder `dir` afresh (same seed every run); with `reuse`,
/// a folder that already has a settings.ini is taken as it is.
Result<demogen::Summary> Folder(const std::string& dir, demogen::Options o, bool reuse) {
  if (reuse && fs::exists(fs::path(dir) / "settings.ini")) {
    fmt::print("reusing {}\n", dir);
    return Describe(dir);
  }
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
  auto run = [&](int n) {
    std::string body = setup;
    for (int i = 0; i < n; ++i) body += sql + "\n";
    double with = ShellOnce(shell, db, body);
    double without = ShellOnce(shell, db, setup + "SELECT 1;\n");
    return std::max(0.0, with - without) / n;
  };
  double per = run(reps);
  // A statement of a few hundredths of a millisecond would be lost in the
  // variation of the process start-up: repeat it until the statements take
  // about 200 ms in all.
  if (per < 1.0 && per * reps < 200) {
    int more = static_cast<int>(std::min(5000.0, 200 / std::max(per, 0.01)));
    if (more > reps) per = run(more);
  }
  return per;
}

/// What a user of the shell waits for: the wall time of one
/// `sqlite3 FILE "SQL" >/dev/null`, started directly (no /bin/sh in between)
/// — process start, opening the file, reading the schema, the statements,
/// printing the rows.
double ShellWall(const std::string& shell, const std::string& db, const std::string& sql) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {shell, db, sql};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto started = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, shell.c_str(), &actions, nullptr, argv.data(), environ);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  double ms = Ms(Clock::now() - started);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "shell failed: {} {}\n", shell, db);
  }
  return ms;
}

struct Row {
  std::string name;
  double server_ms = 0;
  double shell_ms = 0;       ///< statement time inside a running shell
  double shell_wall_ms = 0;  ///< one shell invocation from start to exit
  double target = 1.25;
  size_t reply_bytes = 0;
};

std::string Quote(const std::string& s) {
  std::string o = "'";
  for (char c : s) {
    o += c;
    if (c == '\'') o += '\'';
  }
  return o + "'";
}

/// The benchmark client's check of a reply: it is the answer to `request_id`
/// (the envelope ends with that requestId: nothing follows it on a
/// successful reply, whose keys come in a fixed order) and of `type` (not an
/// error reply). No JSON tree is built: the browser's own parsing is not the
/// server's time.
bool IsReplyTo(std::string_view frame, std::string_view type, std::string_view request_id) {
  const std::string head = fmt::format(R"({{"type":"{}","payload":)", type);
  const std::string tail = fmt::format(R"(,"requestId":"{}"}})", request_id);
  return frame.size() > head.size() + tail.size() && frame.substr(0, head.size()) == head &&
         frame.substr(frame.size() - tail.size()) == tail;
}

/// True when `frame` is some reply carrying `request_id` (right or wrong).
bool CarriesRequestId(std::string_view frame, std::string_view request_id) {
  const std::string key = fmt::format(R"("requestId":"{}")", request_id);
  return frame.find(key) != std::string_view::npos;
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
  orvik::os::TuneAllocatorForServer();  // as the program's entry does
  std::string data = "build/bench-data";
  std::string shell = "sqlite3";
  int runs = 7;
  bool reuse = false;
  int profile = 0;
  int profile_summary = 0;
  bool profile_search = false;
  int in_process = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--reuse") {
      reuse = true;
      continue;
    }
    if (i + 1 >= argc) break;
    if (a == "--data") data = argv[++i];
    if (a == "--runs") runs = std::max(1, std::atoi(argv[++i]));
    if (a == "--shell") shell = argv[++i];
    if (a == "--profile") profile = std::max(1, std::atoi(argv[++i]));
    if (a == "--profile-search") {
      profile = std::max(1, std::atoi(argv[++i]));
      profile_search = true;
    }
    if (a == "--profile-summary") profile_summary = std::max(1, std::atoi(argv[++i]));
    if (a == "--in-process") in_process = std::max(1, std::atoi(argv[++i]));
  }
  auto log_cfg = logging::LogConfig{"info", "text", "stdout", "", 0, 0, 0};
  auto null_sink = std::make_shared<NullSink>();
  auto logger = std::make_shared<logging::Logger>(log_cfg, logging::Level::kInfo, false, null_sink);

  // ---- data ----
  demogen::Options large;
  large.registers = 3;
  large.large = true;
  auto big = Folder(data + "/history-large", large, reuse);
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
  auto server = std::make_unique<transport::Server>(
      cfg, logger, hub, std::make_shared<QueryDispatcher>(handler, logger));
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
  auto stop_server = [&] {
    browser.Close();
    (void)server->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(2)));
    (void)hub->Shutdown();
    hub_ctx.Cancel();
    hub_loop.join();
    server.reset();
  };

  // One request over the WebSocket: the time until its reply has arrived and
  // passed the client's check, or -1. `bytes` receives the reply's size.
  int seq = 0;
  bool failed = false;
  auto ask = [&](const std::string& type, json::object payload, size_t* bytes) -> double {
    const std::string rid = fmt::format("b{}", ++seq);
    json::object env{{"type", type}, {"payload", std::move(payload)}, {"requestId", rid}};
    const std::string reply_type = messaging::ResponseTypeFor(type);
    const std::string request = json::serialize(env);
    auto started = Clock::now();
    (void)browser.Send(request);
    for (;;) {
      auto f = browser.Read(std::chrono::seconds(60));
      if (!f.ok()) {
        fmt::print(stderr, "read: {}\n", f.error().Message());
        failed = true;
        return -1;
      }
      if (IsReplyTo(*f, reply_type, rid)) {
        double ms = Ms(Clock::now() - started);
        if (bytes) *bytes = f->size();
        return ms;
      }
      if (CarriesRequestId(*f, rid)) {
        fmt::print(stderr, "unexpected reply to {}: {:.300}\n", type, *f);
        failed = true;
        return -1;
      }
    }
  };
  // Median of `runs` calls after one warm-up (page cache, cached handle).
  auto measure = [&](auto fn) {
    std::vector<double> v;
    fn();
    for (int i = 0; i < runs; ++i) v.push_back(fn());
    return Median(v);
  };
  // The same request `runs` times; every reply must have the size of the
  // first within a few bytes (identifier and time stamp vary in length).
  // Asking is cheap next to starting a shell: the server's figures are the
  // median of 10 N asks.
  auto measure_ask = [&](const std::string& type, const json::object& payload, Row& row) {
    size_t first = 0;
    ask(type, payload, &first);
    std::vector<double> v;
    for (int i = 0; i < 10 * runs; ++i) {
      size_t bytes = 0;
      v.push_back(ask(type, payload, &bytes));
      if (bytes + 16 < first || bytes > first + 16) {
        fmt::print(stderr, "{}: reply of {} bytes, the first had {}\n", type, bytes, first);
        failed = true;
      }
    }
    row.reply_bytes = first;
    row.server_ms = Median(v);
  };

  const json::object checks_payload{{"fiscalNumber", reg1.fiscal_number},
                                    {"shiftId", reg1.busiest_shift_id}};
  auto in_process_breakdown = [&](int n) {
    // Where the time of the busiest shift goes, in the process: the rows
    // alone, the rows written into the reply as they are read (as the
    // handler does), the envelope around it, and the client's check of the
    // frame (and, for comparison, what a full parse of it would cost).
    std::vector<double> q, p, wr, e, c, dom;
    size_t frame_bytes = 0;
    auto listed = reader->QueryChecks(Context::Background(), reg1.db_path, reg1.busiest_shift_id);
    if (!listed.ok()) failed = true;
    for (int i = 0; i < n; ++i) {
      if (listed.ok()) {  // writing alone, from a list read before
        auto tw = Clock::now();
        auto written = devicedb::ChecksPayload(reg1.fiscal_number, reg1.busiest_shift_id, *listed);
        wr.push_back(Ms(Clock::now() - tw));
        if (!written.ok()) failed = true;
      }
      auto t0 = Clock::now();
      size_t rows_read = 0;
      Status st = reader->ForEachCheck(Context::Background(), reg1.db_path, reg1.busiest_shift_id,
                                       [&](const devicedb::CheckData&) { ++rows_read; });
      auto t1 = Clock::now();
      devicedb::ChecksPayloadWriter writer(reg1.fiscal_number, reg1.busiest_shift_id);
      Status st2 = reader->ForEachCheck(Context::Background(), reg1.db_path, reg1.busiest_shift_id,
                                        [&](const devicedb::CheckData& ch) { writer.Add(ch); });
      auto payload = std::move(writer).Finish();
      auto t2 = Clock::now();
      auto frame = messaging::MarshalMessage(messaging::NewMessageWithRequestId(
          "device.response.checks", std::move(payload.value()), "b1"));
      auto t3 = Clock::now();
      bool ok = IsReplyTo(frame.value(), "device.response.checks", "b1");
      auto t4 = Clock::now();
      auto tree = json::parse(frame.value());
      auto t5 = Clock::now();
      if (!st.ok() || !st2.ok() || !ok || !tree.is_object() ||
          rows_read != static_cast<size_t>(reg1.busiest_shift_documents)) {
        failed = true;
      }
      frame_bytes = frame->size();
      q.push_back(Ms(t1 - t0));
      p.push_back(Ms(t2 - t1));
      e.push_back(Ms(t3 - t2));
      c.push_back(Ms(t4 - t3));
      dom.push_back(Ms(t5 - t4));
    }
    fmt::print(
        "checks (busiest shift), in process: rows {:.3f} ms, rows written into the reply {:.3f} "
        "ms (writing alone {:.3f} ms), envelope {:.3f} ms ({} bytes); client check {:.4f} ms (a "
        "full JSON parse would take {:.3f} ms)\n",
        Median(q), Median(p), Median(wr), Median(e), frame_bytes, Median(c), Median(dom));
  };
  if (in_process > 0) {
    in_process_breakdown(in_process);
    stop_server();
    return failed ? 3 : 0;
  }
  if (profile > 0) {
    // The busiest shift's documents, or with --profile-search the receipt
    // search that finds its receipt in the last register.
    const bool search = profile_search;
    const json::object search_payload{{"fiscalNumber", reg2.last_sale_fiscal_number}};
    std::vector<double> v;
    for (int i = 0; i < profile; ++i) {
      v.push_back(search ? ask("device.query.check.search", search_payload, nullptr)
                         : ask("device.query.checks", checks_payload, nullptr));
    }
    fmt::print("{} over WebSocket: median {:.3f} ms of {}; first ones:",
               search ? "check.search (found in last)" : "checks (busiest shift)", Median(v),
               profile);
    for (size_t i = 0; i < std::min<size_t>(v.size(), 12); ++i) fmt::print(" {:.2f}", v[i]);
    fmt::print("\n");
    stop_server();
    return failed ? 3 : 0;
  }

  std::vector<Row> rows;
  if (profile_summary == 0) {
    {
      Row floor{"empty query (round trip through the handler)"};
      measure_ask("bench.query.nothing", json::object{}, floor);
      fmt::print("round trip of an empty query over the WebSocket: {:.3f} ms\n", floor.server_ms);
    }
    {
      Row r{"device.query.checks (busiest shift)"};
      measure_ask("device.query.checks", checks_payload, r);
      const std::string sql = fmt::format(kChecksSql, reg1.busiest_shift_id);
      r.shell_ms = measure([&] { return Shell(shell, reg1.db_path, sql); });
      r.shell_wall_ms = measure([&] { return ShellWall(shell, reg1.db_path, sql); });
      rows.push_back(r);
    }
    in_process_breakdown(std::max(runs, 15));
    {
      Row r{"device.query.check-items"};
      measure_ask("device.query.check-items",
                  {{"fiscalNumber", reg1.fiscal_number},
                   {"checkFiscalNumber", reg1.last_sale_fiscal_number}},
                  r);
      const std::string sql = fmt::format(kItemsSql, Quote(reg1.last_sale_fiscal_number));
      r.shell_ms = measure([&] { return Shell(shell, reg1.db_path, sql); });
      r.shell_wall_ms = measure([&] { return ShellWall(shell, reg1.db_path, sql); });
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
      measure_ask("device.query.check.search", {{"fiscalNumber", reg2.last_sale_fiscal_number}}, r);
      const std::string sql = search_sql(reg2.last_sale_fiscal_number);
      r.shell_ms = measure([&] { return Shell(shell, reg1.db_path, sql, attach); });
      r.shell_wall_ms = measure([&] { return ShellWall(shell, reg1.db_path, attach + sql); });
      rows.push_back(r);
    }
    {
      // Not found: the reply is the error NOT_FOUND, which is what is expected.
      Row r{"device.query.check.search (not found)"};
      // An error reply has `error` after its requestId: checked by its parts.
      auto ask_missing_error = [&]() -> double {
        const std::string rid = fmt::format("b{}", ++seq);
        json::object env{{"type", "device.query.check.search"},
                         {"payload", {{"fiscalNumber", "9999999999"}}},
                         {"requestId", rid}};
        auto started = Clock::now();
        (void)browser.Send(json::serialize(env));
        for (;;) {
          auto f = browser.Read(std::chrono::seconds(60));
          if (!f.ok()) {
            failed = true;
            return -1;
          }
          if (!CarriesRequestId(*f, rid)) continue;
          double ms = Ms(Clock::now() - started);
          if (f->rfind(R"({"type":"device.response.error","payload":{})", 0) != 0 ||
              f->find(R"("error":{"code":"NOT_FOUND")") == std::string::npos) {
            fmt::print(stderr, "unexpected reply: {:.300}\n", *f);
            failed = true;
          }
          r.reply_bytes = f->size();
          return ms;
        }
      };
      std::vector<double> v;
      ask_missing_error();  // warm-up
      for (int i = 0; i < 10 * runs; ++i) v.push_back(ask_missing_error());
      r.server_ms = Median(v);
      const std::string sql = search_sql("9999999999");
      r.shell_ms = measure([&] { return Shell(shell, reg1.db_path, sql, attach); });
      r.shell_wall_ms = measure([&] { return ShellWall(shell, reg1.db_path, attach + sql); });
      rows.push_back(r);
    }
  }

  // ---- summary load of 20 registers ----
  demogen::Options twenty;
  twenty.registers = 21;  // the last one is disabled: 20 enabled registers
  twenty.days = 365;
  twenty.receipts_per_shift = 120;
  twenty.lines_per_receipt = 3;
  auto many = Folder(data + "/history-summary", twenty, reuse);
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
  if (profile_summary > 0) {
    std::vector<double> v;
    for (int i = 0; i < profile_summary; ++i) {
      auto summary_reader =
          devicedb::DatabaseReader::New(logger, devicedb::ReaderOptions{}, many->tarvel_path, ini);
      auto started = Clock::now();
      summary_reader->LoadDevicesData(Context::Background(), devices, hub);
      summary_reader->WaitForLoads();
      v.push_back(Ms(Clock::now() - started));
    }
    fmt::print("summary load of 20 registers: median {:.2f} ms of {}\n", Median(v),
               profile_summary);
    stop_server();
    return failed ? 3 : 0;
  }
  double shell_sum = 0, shell_max = 0, shell_wall_sum = 0;
  {
    std::vector<double> sums, wall_sums;
    for (int run = 0; run <= std::min(runs, 3); ++run) {
      double s = 0, mx = 0, w = 0;
      for (const auto& d : devices) {
        if (!d->config.on) continue;
        const std::string sql = fmt::format(fmt::runtime(summary_sql_tpl), Quote(d->fiscal_number));
        double t = Shell(shell, d->config.path, sql, "", 5);
        s += t;
        mx = std::max(mx, t);
        w += ShellWall(shell, d->config.path, sql);
      }
      if (run > 0) {  // the first run warms the page cache
        sums.push_back(s);
        wall_sums.push_back(w);
      }
      shell_max = mx;
    }
    shell_sum = Median(sums);
    shell_wall_sum = Median(wall_sums);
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
  // The same loads one after another, to show how much the parallel load
  // gains (at most the number of cores).
  std::vector<double> serial;
  for (int run = 0; run < 3; ++run) {
    auto summary_reader =
        devicedb::DatabaseReader::New(logger, devicedb::ReaderOptions{}, many->tarvel_path, ini);
    auto started = Clock::now();
    for (const auto& d : devices) {
      if (d->config.on) summary_reader->LoadSingleDeviceData(Context::Background(), *d, hub);
    }
    serial.push_back(Ms(Clock::now() - started));
  }
  stop_server();
  Row summary{"summary load, 20 registers", Median(loads), shell_sum, shell_wall_sum, 1.1};
  rows.push_back(summary);

  fmt::print("\n{:<42} {:>9} {:>9} {:>7} {:>10} {:>7} {:>7} {:>9}\n", "operation", "server ms",
             "shell ms", "ratio", "shell wall", "ratio", "target", "bytes");
  bool strict_ok = true, wall_ok = true;
  for (const auto& r : rows) {
    double ratio = r.shell_ms > 0 ? r.server_ms / r.shell_ms : 0;
    double wall_ratio = r.shell_wall_ms > 0 ? r.server_ms / r.shell_wall_ms : 0;
    strict_ok = strict_ok && ratio <= r.target;
    wall_ok = wall_ok && wall_ratio <= r.target;
    fmt::print("{:<42} {:>9.2f} {:>9.2f} {:>6.2f}{} {:>10.2f} {:>6.2f}{} {:>7.2f} {:>9}\n", r.name,
               r.server_ms, r.shell_ms, ratio, ratio <= r.target ? ' ' : '!', r.shell_wall_ms,
               wall_ratio, wall_ratio <= r.target ? ' ' : '!', r.target, r.reply_bytes);
  }
  fmt::print(
      "('!' marks a ratio above its target; \"shell ms\" is the statement time inside a running "
      "shell, \"shell wall\" one `sqlite3 FILE SQL` run from start to exit)\n");
  fmt::print(
      "summary load: slowest single register in the shell {:.2f} ms; sum of shell times {:.2f} "
      "ms; server wall time {:.2f} ms; the same 20 loads one after another {:.2f} ms "
      "(parallel speed-up {:.2f})\n",
      shell_max, shell_sum, summary.server_ms, Median(serial),
      summary.server_ms > 0 ? Median(serial) / summary.server_ms : 0);
  if (failed) {
    fmt::print(stderr, "some replies failed the client's check\n");
    return 4;
  }
  return strict_ok ? 0 : 3;
}
