// orvik-demogen: writes a demo Tarvel data folder.
//
//   orvik-demogen --out DIR [--registers N] [--days N] [--receipts N]
//                 [--lines N] [--seed N] [--encoding utf-8|windows-1251]
//                 [--now "YYYY-MM-DD HH:MM:SS"] [--large] [--force] [--if-missing]
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/timefmt.h"
#include "demogen/demogen.h"

namespace {

// Usage text printed to stdout for -h or --help, and to stderr after an unknown option or when
// --out is missing.
constexpr const char* kUsage = R"(usage: orvik-demogen --out DIR [options]

Writes a demo Tarvel data folder (settings.ini, one SQLite database per
register, Temp/<fn>/dat.ini, log.txt, log_old.txt, 000.xml, Backup/<fn>.ini,
ServiceControl.ini, Keys/ca/CAs.json).

  --out DIR            folder to write (created when missing)
  --registers N        number of registers (default 3; with 3 or more,
                       register 2 is offline and the last one disabled)
  --days N             days of history, one shift a day (default 30)
  --receipts N         receipts of a full shift, on average (default 40)
  --lines N            lines of a receipt, on average (default 4)
  --seed N             random seed (default 1)
  --encoding E         text files in utf-8 (default) or windows-1251
  --now TIME           "YYYY-MM-DD HH:MM:SS" the history ends at (default:
                       now, truncated to the hour); fixes the output exactly
  --large              register 1 gets ~1,000,000 documents and ~5,000,000
                       receipt lines (for benchmarks)
  --force              replace an existing demo folder's files
  --if-missing         do nothing when DIR already holds a settings.ini
)";

// Accepts the text only when strtoll consumes all of it, so "" and "40k" both fail. The
// string_view is copied into a std::string because strtoll needs a null-terminated buffer.
bool ParseInt(std::string_view s, long long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  std::string text(s);
  long long v = std::strtoll(text.c_str(), &end, 10);
  // Checking `*end` rejects trailing characters: for "40k" parsing stops at 'k'. `out` is written
  // only on success.
  if (end == nullptr || *end != '\0') return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  orvik::demogen::Options o;
  bool if_missing = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Takes the next argv entry as this option's value and advances `i`, so the loop does not read
    // that entry again as an option. A missing value exits with status 2.
    auto value = [&](std::string_view name) -> const char* {
      if (i + 1 >= argc) {
        fmt::print(stderr, "{} needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    // Combines `value` and ParseInt, exiting with status 2 on text that is not a whole decimal
    // number. Callers cast the result to the field's type.
    auto number = [&](std::string_view name) -> long long {
      const char* v = value(name);
      long long n = 0;
      if (!ParseInt(v, n)) {
        fmt::print(stderr, "{}: not a number: {}\n", name, v);
        std::exit(2);
      }
      return n;
    };
    if (a == "--out") {
      o.out_dir = value(a);
    } else if (a == "--registers") {
      o.registers = static_cast<int>(number(a));
    } else if (a == "--days") {
      o.days = static_cast<int>(number(a));
    } else if (a == "--receipts") {
      o.receipts_per_shift = static_cast<int>(number(a));
    } else if (a == "--lines") {
      o.lines_per_receipt = static_cast<int>(number(a));
    } else if (a == "--seed") {
      // A negative seed wraps through the unsigned cast: "-1" becomes the largest uint64_t value.
      o.seed = static_cast<uint64_t>(number(a));
    } else if (a == "--encoding") {
      std::string_view e = value(a);
      // Each encoding accepts two spellings. Anything else stops parsing with status 2.
      if (e == "utf-8" || e == "utf8") {
        o.cp1251 = false;
      } else if (e == "windows-1251" || e == "cp1251") {
        o.cp1251 = true;
      } else {
        fmt::print(stderr, "--encoding: utf-8 or windows-1251\n");
        return 2;
      }
    } else if (a == "--now") {
      // A fixed --now is what makes repeated runs produce byte-identical output. Without it,
      // Generate uses the current time.
      auto t = orvik::ParseLocalDateTime(value(a));
      if (!t.ok()) {
        fmt::print(stderr, "--now: {}\n", t.error().Message());
        return 2;
      }
      o.now = *t;
    } else if (a == "--large") {
      o.large = true;
    } else if (a == "--force") {
      o.force = true;
    } else if (a == "--if-missing") {
      if_missing = true;
    } else if (a == "-h" || a == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    } else {
      fmt::print(stderr, "unknown option {}\n\n{}", a, kUsage);
      return 2;
    }
  }
  // --out is the only required option.
  if (o.out_dir.empty()) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  // This check runs before Generate and exits with status 0, so it takes precedence over --force.
  // Only the presence of settings.ini is checked.
  if (if_missing && std::filesystem::exists(std::filesystem::path(o.out_dir) / "settings.ini")) {
    fmt::print("Tarvel demo folder already present: {}\n", o.out_dir);
    return 0;
  }
  // Exit codes are 0 for success, help or an existing folder, 1 when generation fails, and 2 for
  // command-line errors.
  auto r = orvik::demogen::Generate(o);
  if (!r.ok()) {
    fmt::print(stderr, "orvik-demogen: {}\n", r.error().Message());
    return 1;
  }
  fmt::print("Tarvel demo folder written: {}\n", r->tarvel_path);
  // Prints one line per register in the order Generate returned them. open_shift=0 means the
  // register has no open shift.
  for (const auto& reg : r->registers) {
    fmt::print(
        "  F{} {} {:<8} {:<8} documents={} lines={} open_shift={} busiest_shift={} ({})  {}\n",
        reg.index, reg.fiscal_number, reg.enabled ? "enabled" : "disabled",
        reg.offline ? "offline" : "online", reg.documents, reg.lines, reg.open_shift_id,
        reg.busiest_shift_id, reg.busiest_shift_documents, reg.company);
  }
  return 0;
}
