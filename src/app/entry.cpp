/*
 * Runs the whole process: it parses the flags, loads the configuration, starts logging, and then
 * builds a Program behind a platform service wrapper. Each early failure returns its own exit
 * code. Help returns 0, a flag error returns 2, and config, wrapper, control or run failures
 * return 1. Errors found before logging is set up go to `err`; later ones go to the logger. With
 * -service the wrapper only queries or controls the installed service. Without it, the wrapper's
 * Run drives the Program's Start and Stop hooks.
 */
#include "app/entry.h"

#include <filesystem>
#include <ostream>

#include "app/flags.h"
#include "app/program.h"
#include "config/config.h"
#include "core/os.h"
#include "logging/logger.h"
#include "platform/service.h"

namespace orvik::app {
namespace {

// The folder of the running executable, or the working directory, or "<unknown>".
std::string ExecutableFolder() {
  // The executable's folder becomes the service's working directory. The working directory is only
  // a fallback for when the executable path is empty.
  std::string exe = os::ExecutablePath();
  if (!exe.empty()) return std::filesystem::path(exe).parent_path().string();
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string("<unknown>") : cwd.string();
}

}  // namespace

int RunProcess(const std::string& program_name, const std::vector<std::string>& args,
               std::ostream& out, std::ostream& err) {
  FlagParseOutcome parsed = ParseFlags(args);
  if (parsed.kind == FlagParseOutcome::Kind::kHelp) {
    err << Usage(program_name);
    // Help is not an error: the usage goes to `err` and the exit status is 0.
    return 0;
  }
  if (parsed.kind == FlagParseOutcome::Kind::kError) {
    err << parsed.error << "\n" << Usage(program_name);
    // Status 2 keeps flag mistakes apart from runtime failures, which return 1.
    return 2;
  }
  const Flags& flags = parsed.flags;

  auto loaded = config::LoadWithInfo(flags.config);
  if (!loaded.ok()) {
    err << "Failed to load config: " << loaded.error().Message() << "\n";
    return 1;
  }
  auto cfg = std::make_shared<config::Config>(std::move(loaded->config));
  // This checks bit_given, not whether bit is empty, so "-bit=" still replaces the file's bitness
  // with an empty string.
  if (flags.bit_given) cfg->ole.bitness = flags.bit;

  const auto& lc = cfg->logging;
  // Logging can only start once the configuration exists, because it takes its whole setup from
  // the logging section.
  auto log = logging::MustInit(logging::LogConfig{lc.level, lc.format, lc.output, lc.file_path,
                                                  lc.max_size, lc.max_backups, lc.max_age});

  platform::ServiceDefinition def{
      .name = "orvik",
      .display_name = "ORVIK POS Management",
      .description = "ORVIK backend with embedded web UI for POS device management.",
      .working_directory = ExecutableFolder(),
      .arguments = ServiceArguments(flags),
  };

  Program::Options options{
      .config_path = flags.config,
      .loaded_from = loaded->loaded_from,
      .file_error = loaded->file_error,
      .no_browser = flags.no_browser,
      .interactive = true,
  };
  Program program(cfg, log, options);
  // The wrapper is handed `program`. Because `program` is declared first, it is destroyed after
  // the wrapper.
  auto wrapper = platform::NewServiceWrapper(program, def);
  if (!wrapper.ok()) {
    log->Error("Failed to create service", {{"error", wrapper.error()}});
    return 1;
  }
  // Started by the service manager, the browser is never opened.
  program.SetInteractive((*wrapper)->Interactive());

  // Any -service value other than "status" is passed to Control as it is, and the wrapper decides
  // whether it is a valid action.
  if (!flags.service.empty()) {
    if (flags.service == "status") {
      auto state = (*wrapper)->QueryStatus();
      if (!state.ok()) {
        err << "service " << flags.service << ": " << state.error().Message() << "\n";
        return 1;
      }
      switch (*state) {
        case platform::ServiceState::kRunning:
          out << "running\n";
          break;
        case platform::ServiceState::kStopped:
          out << "stopped\n";
          break;
        case platform::ServiceState::kUnknown:
          out << "unknown\n";
          break;
      }
      // The state is flushed before returning so it reaches the terminal even though `out` may be
      // buffered.
      out.flush();
      return 0;
    }
    if (auto st = (*wrapper)->Control(flags.service); !st.ok()) {
      err << "service " << flags.service << ": " << st.error().Message() << "\n";
      return 1;
    }
    return 0;
  }

  // This is reached only without -service. A failed Run returns 1 straight away, so
  // logging::Shutdown is called only on the success path.
  if (auto st = (*wrapper)->Run(); !st.ok()) {
    log->Error("Service run failed", {{"error", st.error()}});
    return 1;
  }
  logging::Shutdown();
  return 0;
}

}  // namespace orvik::app
