// The process entry: flags, configuration, logging, then the service wrapper.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace orvik::app {

/// Runs the program with `args` (without the program name); returns the exit
/// status. Texts meant for the terminal go to `out` and `err`.
int RunProcess(const std::string& program_name, const std::vector<std::string>& args,
               std::ostream& out, std::ostream& err);

}  // namespace orvik::app
