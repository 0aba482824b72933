// A stand-in for the Windows script host running ole-worker.vbs, for tests.
//
// Started exactly as the driver starts the script host
// (`cscript.exe //nologo <script> <ProgID>`), it speaks the worker line
// protocol byte for byte: one start-up line, then per request line one reply
// line and "<<<EOD>>>", every line ended with CR LF, COM texts in hex form.
// It plays the fiscal COM server as the scenario file named by the
// environment variable FAKE_CSCRIPT_SCENARIO says. Scenario lines:
//
//   log <path>            append "START <pid>", each request line (raw bytes)
//                         and "EXIT <code>" to <path>
//   init ready|silent     start-up: print READY (default) / print nothing, hang
//   init error <text>     print INIT_ERROR=HEX:<hex of text>, exit 10
//   init line <text>      print <text> as the start-up line, go on as ready
//   init exit <code>      exit at once without output
//   init delay <ms>       wait before the start-up line
//   on <CMD> <action>     how to answer the command word CMD (first matching
//   once <CMD> <action>   rule wins; "once" rules fire once across restarts)
//
// Actions: reply <line> | comerror <text> | text <text> (STATUSBAR result,
// sent as HEX=) | lines <line>|<line>|... (several reply lines) | empty (no
// reply line, only the end marker) | delay <ms> <action...> | crash (half a
// line, then exit 3) | hang (never answer) | exit (end without answer) |
// raw <bytes> (written as given; no end marker added). Texts understand the
// escapes \n \r \t \\ and \xNN.
//
// Defaults: GETCHECK → FOUND=0, STATUSBAR → HEX of "<Status Err='0'/>",
// other known commands → OK=True, anything else → ERR=Unknown command.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const kCommands[] = {"GETCHECK ",    "STATUSBAR ",     "REPORTX ",
                                 "REPORTZ ",     "REPORTPERIOD ",  "ADDOPERATOR ",
                                 "GETCLOUDURL ", "SENDMESSAGE ",   "GETCURRENTSTATUS ",
                                 "OPENSHIFT ",   "FISCALRECEIPT ", "CASHINOUT "};

struct Rule {
  std::string command;
  std::string action;
  bool once = false;
  size_t index = 0;
};

std::string g_scenario_path;
std::string g_log_path;
std::vector<Rule> g_rules;
std::string g_init = "ready";
std::string g_init_arg;
int g_init_delay_ms = 0;

void LogLine(const std::string& line) {
  if (g_log_path.empty()) return;
  int fd = ::open(g_log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  std::string data = line + "\n";
  (void)!::write(fd, data.data(), data.size());
  ::close(fd);
}

[[noreturn]] void Exit(int code) {
  LogLine("EXIT " + std::to_string(code));
  std::_Exit(code);
}

void WriteAll(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data() + off, s.size() - off);
    if (n <= 0) Exit(4);
    off += static_cast<size_t>(n);
  }
}

void WriteLine(const std::string& s) { WriteAll(s + "\r\n"); }

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'x':
        if (i + 2 < s.size()) {
          out.push_back(static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16)));
          i += 2;
        }
        break;
      default:
        out.push_back('\\');
        out.push_back(c);
    }
  }
  return out;
}

// UTF-8 to the worker's hex form: four upper-case hex digits per UTF-16 unit.
std::string Hex(const std::string& utf8) {
  std::string out;
  char buf[8];
  auto put = [&](unsigned unit) {
    std::snprintf(buf, sizeof(buf), "%04X", unit & 0xFFFF);
    out += buf;
  };
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    unsigned cp = 0;
    size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < utf8.size()) {
      cp = ((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F);
      n = 2;
    } else if ((c >> 4) == 14 && i + 2 < utf8.size()) {
      cp = ((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F);
      n = 3;
    } else if ((c >> 3) == 30 && i + 3 < utf8.size()) {
      cp = ((c & 0x07) << 18) | ((utf8[i + 1] & 0x3F) << 12) | ((utf8[i + 2] & 0x3F) << 6) |
           (utf8[i + 3] & 0x3F);
      n = 4;
    } else {
      cp = 0xFFFD;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
    i += n;
  }
  return out;
}

[[noreturn]] void Hang() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void LoadScenario() {
  const char* path = std::getenv("FAKE_CSCRIPT_SCENARIO");
  if (path == nullptr || *path == '\0') return;
  g_scenario_path = path;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  size_t index = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ss(line);
    std::string word;
    ss >> word;
    std::string rest;
    std::getline(ss, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (word == "log") {
      g_log_path = rest;
    } else if (word == "init") {
      std::istringstream rs(rest);
      std::string kind;
      rs >> kind;
      std::string arg;
      std::getline(rs, arg);
      if (!arg.empty() && arg[0] == ' ') arg.erase(0, 1);
      if (kind == "delay") {
        g_init_delay_ms = std::atoi(arg.c_str());
      } else {
        g_init = kind;
        g_init_arg = arg;
      }
    } else if (word == "on" || word == "once") {
      std::istringstream rs(rest);
      Rule rule;
      rs >> rule.command;
      std::getline(rs, rule.action);
      if (!rule.action.empty() && rule.action[0] == ' ') rule.action.erase(0, 1);
      rule.once = word == "once";
      rule.index = index++;
      g_rules.push_back(rule);
    }
  }
}

// Claims a "once" rule: true the first time across all processes of a scenario.
bool Claim(const Rule& rule) {
  std::string marker = g_scenario_path + ".once." + std::to_string(rule.index);
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void Perform(const std::string& action) {
  std::istringstream ss(action);
  std::string verb;
  ss >> verb;
  std::string arg;
  std::getline(ss, arg);
  if (!arg.empty() && arg[0] == ' ') arg.erase(0, 1);
  if (verb == "reply") {
    WriteLine(Unescape(arg));
    WriteLine("<<<EOD>>>");
  } else if (verb == "comerror") {
    WriteLine("ERR=HEX:" + Hex(Unescape(arg)));
    WriteLine("<<<EOD>>>");
  } else if (verb == "text") {
    WriteLine("HEX=" + Hex(Unescape(arg)));
    WriteLine("<<<EOD>>>");
  } else if (verb == "lines") {
    std::string l;
    std::istringstream ls(arg);
    while (std::getline(ls, l, '|')) WriteLine(Unescape(l));
    WriteLine("<<<EOD>>>");
  } else if (verb == "empty") {
    WriteLine("<<<EOD>>>");
  } else if (verb == "delay") {
    std::istringstream ds(arg);
    int ms = 0;
    ds >> ms;
    std::string next;
    std::getline(ds, next);
    if (!next.empty() && next[0] == ' ') next.erase(0, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    Perform(next);
  } else if (verb == "crash") {
    WriteAll("OK=Tr");
    Exit(3);
  } else if (verb == "hang") {
    Hang();
  } else if (verb == "exit") {
    Exit(0);
  } else if (verb == "raw") {
    WriteAll(Unescape(arg));
  } else {
    WriteLine("ERR=fake host: unknown action " + verb);
    WriteLine("<<<EOD>>>");
  }
}

void Handle(const std::string& line) {
  const char* prefix = nullptr;
  for (const char* p : kCommands) {
    if (line.compare(0, std::strlen(p), p) == 0) {
      prefix = p;
      break;
    }
  }
  if (prefix == nullptr) {
    WriteLine("ERR=Unknown command");
    WriteLine("<<<EOD>>>");
    return;
  }
  std::string command(prefix, std::strlen(prefix) - 1);
  for (const Rule& rule : g_rules) {
    if (rule.command != command) continue;
    if (rule.once && !Claim(rule)) continue;
    Perform(rule.action);
    return;
  }
  if (command == "GETCHECK") {
    Perform("reply FOUND=0");
  } else if (command == "STATUSBAR") {
    Perform("text <Status Err='0'/>");
  } else {
    Perform("reply OK=True");
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 3 || std::string(argv[1]) != "//nologo") {
    std::fprintf(stderr, "fake cscript: expected //nologo <script> <ClassName>\n");
    return 1;
  }
  struct stat st {};
  if (::stat(argv[2], &st) != 0) {
    std::fprintf(stderr, "Input Error: Can not find script file \"%s\".\n", argv[2]);
    return 1;
  }
  LoadScenario();
  LogLine("START " + std::to_string(::getpid()));
  if (argc < 4) {
    std::fprintf(stderr, "Usage: cscript //nologo ole-worker.vbs <ClassName>\n");
    Exit(2);
  }
  LogLine("CLASS " + std::string(argv[3]));
  if (g_init_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_init_delay_ms));
  if (g_init == "silent") Hang();
  if (g_init == "exit") Exit(std::atoi(g_init_arg.c_str()));
  if (g_init == "error") {
    WriteLine("INIT_ERROR=HEX:" + Hex(Unescape(g_init_arg)));
    Exit(10);
  }
  if (g_init == "line") {
    WriteLine(Unescape(g_init_arg));
  } else {
    WriteLine("READY");
  }

  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t lf;
    while ((lf = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      LogLine("REQ " + line);
      if (line.compare(0, 4, "QUIT") == 0) Exit(0);
      Handle(line);
    }
  }
  Exit(0);
}
