// ws_roundtrip: N concurrent WebSocket clients, each sending "ping" envelopes
// and waiting for the "pong", against our server and against a reference
// echo server written with Node's `ws` package, side by side.
//
//   ws_roundtrip [--clients 1,16,200] [--seconds 3] [--rounds 3] [--io-threads 2]
//                [--no-reference]
//                [--reference-dir DIR]
//
// Both servers run as child processes (ours is this program with --serve),
// so that their resident memory can be read from /proc. Linux only.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/os.h"
#include "load.h"
#include "messaging/dispatcher.h"
#include "messaging/hub.h"
#include "transport/server.h"

// environ is passed to posix_spawnp so that both children inherit this process's environment
// unchanged.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Discards every log line, so the served child writes no log text of its own.
class NullSink : public orvik::logging::Sink {
 public:
  void Write(std::string_view) override {}
};

// Our server as the program runs it, with a dispatcher that does nothing
// (pings are answered by the connection's reader).
class NoopDispatcher : public orvik::messaging::MessageDispatcher {
 public:
  // Any message other than a ping reaches this empty handler and is dropped, so a round trip
  // measures only the connection's own ping reply.
  void HandleMessage(const orvik::Context&, orvik::messaging::Client&,
                     const orvik::messaging::Message&) override {}
};

// Entry of the child started with --serve: the bound port goes out as the first line on standard
// output, where Spawn reads it, and the server then runs until standard input reaches EOF, which
// happens when the parent's Stop closes the pipe.
int Serve(int io_threads) {
  orvik::os::TuneAllocatorForServer();  // as the program's entry does
  auto logger = std::make_shared<orvik::logging::Logger>(orvik::logging::LogConfig{},
                                                         orvik::logging::Level::kError, false,
                                                         std::make_shared<NullSink>());
  orvik::config::Config cfg;
  cfg.server.host = "127.0.0.1";
  // Port 0 lets the kernel pick a free port; Port() reports the one actually bound once Start has
  // succeeded.
  cfg.server.port = 0;
  cfg.server.read_timeout = 30s;
  cfg.server.write_timeout = 30s;
  auto hub = orvik::messaging::Hub::New(logger);
  auto ctx = orvik::Context::Background().WithCancel();
  // The hub loop runs on its own thread until ctx is cancelled below, so join can return.
  std::thread loop([&] { hub->Run(ctx); });
  auto server = std::make_unique<orvik::transport::Server>(cfg, logger, hub,
                                                           std::make_shared<NoopDispatcher>());
  server->SetIoThreads(io_threads);
  if (auto st = server->Start(); !st.ok()) {
    std::cerr << st.error().Message() << "\n";
    return 1;
  }
  // std::endl flushes; standard output is a pipe here and fully buffered, so without the flush the
  // parent's fgets would wait.
  std::cout << server->Port() << std::endl;
  std::string line;
  // Line contents are ignored; only EOF or a read error ends the wait.
  while (std::getline(std::cin, line)) {
  }
  (void)server->Shutdown(orvik::Context::Background());
  (void)hub->Shutdown();
  // The server is destroyed before the hub loop is cancelled and joined, so the hub outlives the
  // server that was built on it.
  server.reset();
  ctx.Cancel();
  loop.join();
  return 0;
}

// pid is -1 when there is no child or it has been reaped; closing to_child is the signal to stop;
// port stays 0 until a valid port line is read.
struct Child {
  pid_t pid = -1;
  FILE* to_child = nullptr;
  int port = 0;
};

// Starts `argv` with piped standard input and output; reads the port line.
bool Spawn(const std::vector<std::string>& args, Child& child) {
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, standard input becomes the read end of in_pipe and standard output the write end
  // of out_pipe; the parent's ends are closed there.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // posix_spawnp searches PATH for argv[0], so "node" needs no full path.
  int rc = posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its copies of the child's ends; otherwise fgets could never see EOF if the
  // child exits without printing a port.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) return false;
  child.to_child = fdopen(in_pipe[1], "w");
  FILE* from = fdopen(out_pipe[0], "r");
  char line[64] = {};
  bool ok = fgets(line, sizeof line, from) != nullptr;
  fclose(from);
  // atoi yields 0 for text that is not a number, such as an error message, and Spawn then reports
  // failure.
  child.port = ok ? std::atoi(line) : 0;
  return child.port > 0;
}

// Closing the child's standard input ends Serve's read loop; the child gets 50 polls 100 ms apart,
// about 5 s, to exit before SIGKILL and a blocking wait.
void Stop(Child& child) {
  if (child.to_child) fclose(child.to_child);
  child.to_child = nullptr;
  if (child.pid > 0) {
    int status = 0;
    for (int i = 0; i < 50; ++i) {
      if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
        child.pid = -1;
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    kill(child.pid, SIGKILL);
    waitpid(child.pid, &status, 0);
    child.pid = -1;
  }
}

// Resident set size of a process in kB.
long RssKb(pid_t pid) {
  // Reads /proc/<pid>/status word by word, skipping the rest of each line whose key is not VmRSS:,
  // and returns -1 when the key is never found, as for a process that is gone.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      in >> kb;
      return kb;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}

// User plus system CPU time of a process, in microseconds.
double CpuMicros(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in /proc/<pid>/stat is in parentheses and may contain spaces, so parsing
  // starts after the last ')'; skipping ") " puts the stream at field 3.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  // Fields 14 and 15 are user and system time in clock ticks; for example 250 + 50 ticks at 100
  // ticks per second give 3 s, returned as 3,000,000.
  return (utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct RunResult {
  double messages_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  long errors = 0;
  double cpu_us_per_message = 0;
};

// One measured run with a 500 ms warm-up; the window's end callback records the server's CPU delta
// and, when rss_kb is not null, its RSS while every connection is still open.
RunResult Run(int port, int clients, std::chrono::seconds duration, long* rss_kb, pid_t pid) {
  double cpu_start = 0;
  double cpu = 0;
  // The server's CPU time is read at both ends of the measuring window.
  auto load = bench::PingLoad(
      port, clients, 500ms, duration, [&] { cpu_start = CpuMicros(pid); },
      [&] {
        cpu = CpuMicros(pid) - cpu_start;
        if (rss_kb) *rss_kb = RssKb(pid);
      });
  RunResult r;
  if (load.errors > 0)
    std::cerr << "load errors: " << load.errors << " (" << load.first_error << ")\n";
  auto& all = load.latencies_us;
  r.errors = load.errors;
  // With no completed round trips every rate stays 0 and only the error count is returned.
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  r.messages_per_second = static_cast<double>(all.size()) / load.seconds;
  r.p50_us = static_cast<double>(all[all.size() / 2]);
  // Percentiles are taken by index into the sorted latencies; with 1000 samples p50 is element 500
  // and p99 element 990.
  r.p99_us = static_cast<double>(all[std::min(all.size() - 1, all.size() * 99 / 100)]);
  // Server CPU spent in the window divided by the round trips recorded in it.
  r.cpu_us_per_message = cpu / static_cast<double>(all.size());
  return r;
}

// Column by column median of several runs (errors are summed).
RunResult Median(std::vector<RunResult> runs) {
  RunResult out;
  if (runs.empty()) return out;
  auto column = [&](double RunResult::*field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  out.messages_per_second = column(&RunResult::messages_per_second);
  out.p50_us = column(&RunResult::p50_us);
  out.p99_us = column(&RunResult::p99_us);
  out.cpu_us_per_message = column(&RunResult::cpu_us_per_message);
  for (const auto& r : runs) out.errors += r.errors;
  return out;
}

// Splits on commas and keeps every item; one that is not a number becomes 0, so "1,,16" gives 1,
// 0, 16.
std::vector<int> ParseList(const std::string& s) {
  std::vector<int> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::atoi(item.c_str()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> client_counts = {1, 16, 200};
  int seconds = 3;
  int rounds = 3;
  bool reference = true;
  std::string io_threads = "2";
  std::string reference_dir = ORVIK_BENCH_REFERENCE_DIR;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Checked as soon as it is seen, so the child started as "<exe> --serve N" goes straight into
    // server mode; a missing count means 2 I/O threads.
    if (a == "--serve") return Serve(i + 1 < argc ? std::atoi(argv[i + 1]) : 2);
    // Kept as a string because it is only passed on to the child's argument list.
    if (a == "--io-threads" && i + 1 < argc) {
      io_threads = argv[++i];
      continue;
    }
    if (a == "--clients" && i + 1 < argc)
      client_counts = ParseList(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc)
      seconds = std::atoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--no-reference")
      reference = false;
    else if (a == "--reference-dir" && i + 1 < argc)
      reference_dir = argv[++i];
    else {
      // Reached for any unknown argument and for a known option that has no value after it.
      std::cerr
          << "usage: ws_roundtrip [--clients 1,16,200] [--seconds 3] [--rounds 3] [--io-threads 2] "
             "[--no-reference] [--reference-dir DIR]\n";
      return 2;
    }
  }
  // Ignoring SIGPIPE keeps a write to a closed socket or pipe from ending the process; it fails
  // with an error instead.
  signal(SIGPIPE, SIG_IGN);

  Child ours;
  // /proc/self/exe starts this same binary again, now in --serve mode.
  if (!Spawn({"/proc/self/exe", "--serve", io_threads}, ours)) {
    std::cerr << "cannot start our server\n";
    return 1;
  }
  Child ref;
  // Failing to start the reference only drops its rows; the benchmark goes on with our server
  // alone.
  if (reference && !Spawn({"node", reference_dir + "/server.js"}, ref)) {
    std::cerr << "cannot start the reference server (node " << reference_dir
              << "/server.js; run npm install there)\n";
    reference = false;
  }
  std::this_thread::sleep_for(300ms);
  long ours_idle = RssKb(ours.pid);
  // -1 is what gets printed when there is no reference server.
  long ref_idle = reference ? RssKb(ref.pid) : -1;

  std::printf("%-8s %-10s %14s %10s %10s %12s %8s\n", "clients", "server", "messages/s", "p50 us",
              "p99 us", "cpu us/msg", "errors");
  // Loaded RSS is taken only from runs with exactly 200 clients, as the largest over the rounds;
  // it stays -1 when 200 is not among --clients.
  long ours_loaded = -1, ref_loaded = -1;
  auto print = [](int n, const char* name, const RunResult& r) {
    std::printf("%-8d %-10s %14.0f %10.0f %10.0f %12.1f %8ld\n", n, name, r.messages_per_second,
                r.p50_us, r.p99_us, r.cpu_us_per_message, r.errors);
  };
  for (int n : client_counts) {
    // The two servers take turns, so that a change in the machine's load
    // during the run affects both; each column is the median of the rounds.
    std::vector<RunResult> a_runs, b_runs;
    for (int round = 0; round < rounds; ++round) {
      long rss = -1;
      a_runs.push_back(Run(ours.port, n, std::chrono::seconds(seconds), &rss, ours.pid));
      if (n == 200) ours_loaded = std::max(ours_loaded, rss);
      if (reference) {
        long rrss = -1;
        b_runs.push_back(Run(ref.port, n, std::chrono::seconds(seconds), &rrss, ref.pid));
        if (n == 200) ref_loaded = std::max(ref_loaded, rrss);
      }
    }
    RunResult a = Median(a_runs);
    print(n, "orvik", a);
    if (reference) {
      RunResult b = Median(b_runs);
      print(n, "node-ws", b);
      // Each ratio is ours over the reference, so above 1 means higher throughput but also higher
      // latency or CPU per message; 0 is printed when the reference value is 0.
      std::printf("%-8d %-10s %13.2fx %9.2fx %9.2fx %11.2fx\n", n, "ratio",
                  b.messages_per_second > 0 ? a.messages_per_second / b.messages_per_second : 0,
                  b.p50_us > 0 ? a.p50_us / b.p50_us : 0, b.p99_us > 0 ? a.p99_us / b.p99_us : 0,
                  b.cpu_us_per_message > 0 ? a.cpu_us_per_message / b.cpu_us_per_message : 0);
      // Per-round throughput ratios show the spread that the median hides.
      if (rounds > 1) {
        std::printf("%-8s %-10s", "", "rounds");
        for (int r = 0; r < rounds; ++r) {
          std::printf(" %.2fx", b_runs[r].messages_per_second > 0
                                    ? a_runs[r].messages_per_second / b_runs[r].messages_per_second
                                    : 0);
        }
        std::printf("\n");
      }
    }
  }
  std::printf("\nRSS (kB): orvik idle %ld, orvik with 200 clients %ld", ours_idle, ours_loaded);
  if (reference) std::printf("; node-ws idle %ld, with 200 clients %ld", ref_idle, ref_loaded);
  std::printf("\n");
  Stop(ours);
  if (reference) Stop(ref);
  return 0;
}
