// Command-line flags of the process, parsed with the conventions of Go's flag
// package: one or two leading dashes, "=value" or the next argument for
// string flags, booleans alone or with "=true"/"=false", parsing stops at the
// first non-flag argument or at "--".
#pragma once

#include <string>
#include <vector>

namespace orvik::app {

struct Flags {
  std::string config = "configs/config.yaml";
  bool no_browser = false;
  std::string service;
  std::string bit;
  bool config_given = false;  ///< -config appeared on the command line
  bool bit_given = false;     ///< -bit appeared on the command line
};

struct FlagParseOutcome {
  enum class Kind { kOk, kHelp, kError } kind = Kind::kOk;
  Flags flags;
  std::string error;  ///< the first line printed before the usage on kError
};

/// Parses the arguments without the program name.
FlagParseOutcome ParseFlags(const std::vector<std::string>& args);

/// The usage text: "Usage of <program>:" then each flag with its help text.
std::string Usage(const std::string& program);

/// The argument list recorded when the service is installed: "--config" and
/// the absolute config path (only when -config was given), "--no-browser",
/// then "--bit" and its value (only when -bit was given).
std::vector<std::string> ServiceArguments(const Flags& flags);

}  // namespace orvik::app
