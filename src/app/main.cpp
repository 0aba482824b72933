// orvik: the ORVIK POS Management server.
#include <iostream>
#include <string>
#include <vector>

#include "app/entry.h"
#include "core/os.h"

int main(int argc, char** argv) {
  orvik::os::TuneAllocatorForServer();
  // argv[0] is dropped; RunProcess receives the fixed name "orvik" for its usage text.
  std::vector<std::string> args(argv + 1, argv + argc);
  return orvik::app::RunProcess("orvik", args, std::cout, std::cerr);
}
