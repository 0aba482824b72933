/*
 * Parses, describes and rebuilds the process's command line from one table, kFlags. That table
 * supplies the names and kinds ParseFlags looks up and the help lines Usage prints. ParseFlags
 * walks the arguments left to right into a Flags value and stops at the first error, which it
 * reports through the outcome rather than by exiting. ServiceArguments goes the other way: it
 * turns parsed Flags back into the argument list stored with an installed service.
 */
#include "app/flags.h"

#include <filesystem>

#include <fmt/format.h>

#include "config/parse.h"
#include "core/strings.h"

namespace orvik::app {
namespace {

// The `def` text is used only for display in Usage; the real defaults are the initial values of
// Flags.
struct FlagDef {
  const char* name;
  bool is_bool;
  const char* def;
  const char* help;
};

// Sorted by name, as the usage lists them.
constexpr FlagDef kFlags[] = {
    {"bit", false, "",
     "cscript.exe bitness: \"32\", \"64\", or empty for PATH lookup (overrides config "
     "cscript_bitness)"},
    {"config", false, "configs/config.yaml", "path to config file"},
    {"no-browser", true, "false", "disable automatic browser opening"},
    {"service", false, "",
     "control the system service: install, uninstall, start, stop, restart, status"},
};

// Exact, case-sensitive linear search; a name not in kFlags yields nullptr.
const FlagDef* Find(const std::string& name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

}  // namespace

FlagParseOutcome ParseFlags(const std::vector<std::string>& args) {
  FlagParseOutcome out;
  // The lambda sets the error on `out` and returns a copy of it, so each failure ends the parse
  // with one statement.
  auto fail = [&](std::string msg) {
    out.kind = FlagParseOutcome::Kind::kError;
    out.error = std::move(msg);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or any argument without a leading dash stops parsing, and everything after it is
    // ignored. For example, in {"-config", "a.yaml", "extra"}, "extra" ends the loop.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string name = arg.substr(dashes);
    // This rejects forms such as "---x", "-=x" and "--=x" before any lookup.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail(fmt::format("bad flag syntax: {}", arg));
    std::string value;
    bool has_value = false;
    // The split is at the first '=', so "-config=a=b.yaml" gives the name "config" and the value
    // "a=b.yaml".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // "h" and "help" mean help only when the table does not define them; with the current table,
    // that is always.
    if (name == "h" || name == "help") {
      if (!Find(name)) {
        out.kind = FlagParseOutcome::Kind::kHelp;
        return out;
      }
    }
    const FlagDef* def = Find(name);
    if (def == nullptr) return fail(fmt::format("flag provided but not defined: -{}", name));
    // no-browser is the only boolean in kFlags, so the field is written directly. A boolean never
    // takes the next argument: in "-no-browser false", the word "false" ends parsing.
    if (def->is_bool) {
      bool v = true;
      if (has_value) {
        auto b = config::ParseGoBool(value);
        if (!b.ok())
          return fail(
              fmt::format("invalid boolean value {} for -{}: parse error", QuoteText(value), name));
        v = *b;
      }
      out.flags.no_browser = v;
      continue;
    }
    if (!has_value) {
      // The next argument is taken whatever it looks like, so "-config -x" sets the config path to
      // "-x".
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    // A flag given twice keeps its last value.
    if (name == "config") {
      out.flags.config = value;
      out.flags.config_given = true;
    } else if (name == "service") {
      out.flags.service = value;
    } else if (name == "bit") {
      out.flags.bit = value;
      out.flags.bit_given = true;
    }
  }
  return out;
}

std::string Usage(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& f : kFlags) {
    out += fmt::format("  -{}", f.name);
    if (!f.is_bool) out += " string";
    out += "\n    \t";
    out += f.help;
    // Only string flags with a non-empty default print "(default ...)", which today means only
    // -config.
    if (!f.is_bool && f.def[0] != '\0') out += fmt::format(" (default {})", QuoteText(f.def));
    out += '\n';
  }
  return out;
}

// The config path is made absolute because the service runs from the executable's folder, where a
// relative path would point somewhere else.
std::vector<std::string> ServiceArguments(const Flags& flags) {
  std::vector<std::string> args;
  if (flags.config_given) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(flags.config, ec);
    args.emplace_back("--config");
    // If the absolute path cannot be built, the path is recorded exactly as given.
    args.push_back(ec ? flags.config : abs.lexically_normal().string());
  }
  // The installed service always gets --no-browser, whatever the current command line holds.
  args.emplace_back("--no-browser");
  if (flags.bit_given) {
    args.emplace_back("--bit");
    args.push_back(flags.bit);
  }
  return args;
}

}  // namespace orvik::app
